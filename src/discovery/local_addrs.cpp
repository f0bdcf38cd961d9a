#include "discovery/local_addrs.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace zozide::discovery {

namespace {

using boost::asio::ip::address_v4;

struct RouteTarget {
    const char* address;
    std::uint16_t port;
};

// The top addresses of the three private ranges, then a public address for
// the default route. Port 9 (discard); nothing is ever sent to them.
constexpr std::array<RouteTarget, 4> route_targets{{
    {"10.255.255.255", 9},
    {"172.31.255.255", 9},
    {"192.168.255.255", 9},
    {"8.8.8.8", 9},
}};

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

sockaddr_in ipv4_endpoint(std::uint32_t address_host_order, std::uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address_host_order);
    sa.sin_port = htons(port);
    return sa;
}

// The local address of a UDP socket connected to `target`: connecting a
// datagram socket sends nothing, it only makes the system pick the route.
std::optional<address_v4> source_address_towards(const RouteTarget& target)
{
    Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return std::nullopt;

    const sockaddr_in any = ipv4_endpoint(INADDR_ANY, 0);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;

    const sockaddr_in to =
        ipv4_endpoint(boost::asio::ip::make_address_v4(target.address).to_uint(), target.port);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::nullopt;

    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
    if (local.ss_family != AF_INET || length < sizeof(sockaddr_in)) return std::nullopt;
    const auto& local4 = reinterpret_cast<const sockaddr_in&>(local);
    return address_v4(ntohl(local4.sin_addr.s_addr));
}

}  // namespace

std::vector<address_v4> local_ipv4_addrs()
{
    std::vector<address_v4> found;
    for (const RouteTarget& target : route_targets) {
        const std::optional<address_v4> address = source_address_towards(target);
        if (!address || address->is_unspecified() || address->to_bytes()[0] == 127) continue;
        if (std::find(found.begin(), found.end(), *address) != found.end()) continue;
        found.push_back(*address);
    }
    return found;
}

}  // namespace zozide::discovery
