#include "discovery/local_addrs.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <boost/asio/ip/udp.hpp>

#include "core/task_pool.hpp"

namespace zozide::discovery {

namespace {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::udp;

// The top addresses of the three private ranges, then a public address for
// the default route. Port 9 (discard); nothing is ever sent to them.
const std::array<udp::endpoint, 4> route_targets{{
    {asio::ip::make_address_v4("10.255.255.255"), 9},
    {asio::ip::make_address_v4("172.31.255.255"), 9},
    {asio::ip::make_address_v4("192.168.255.255"), 9},
    {asio::ip::make_address_v4("8.8.8.8"), 9},
}};

// The local address of a UDP socket connected to `target`: connecting a
// datagram socket sends nothing, it only makes the system pick the route.
// Plain synchronous system calls; the socket closes when it goes.
std::optional<address_v4> source_address_towards(const udp::endpoint& target)
{
    boost::system::error_code error;
    udp::socket socket(pool_executor());
    socket.open(udp::v4(), error);
    if (!error) socket.bind(udp::endpoint(address_v4::any(), 0), error);
    if (!error) socket.connect(target, error);
    if (error) return std::nullopt;
    const udp::endpoint local = socket.local_endpoint(error);
    if (error || !local.address().is_v4()) return std::nullopt;
    return local.address().to_v4();
}

}  // namespace

std::vector<address_v4> local_ipv4_addrs()
{
    std::vector<address_v4> found;
    for (const udp::endpoint& target : route_targets) {
        const std::optional<address_v4> address = source_address_towards(target);
        if (!address || address->is_unspecified() || address->to_bytes()[0] == 127) continue;
        if (std::find(found.begin(), found.end(), *address) != found.end()) continue;
        found.push_back(*address);
    }
    return found;
}

}  // namespace zozide::discovery
