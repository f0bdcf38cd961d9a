// local_ipv4_addrs: the computer's own IPv4 addresses as the routing table
// gives them, found without sending a packet and without reading the list of
// network interfaces. Synchronous system calls only (UDP sockets that are
// connected but never written); any thread, short.
#pragma once

#include <vector>

#include <boost/asio/ip/address_v4.hpp>

namespace zozide::discovery {

// For each route target in order (10.255.255.255, 172.31.255.255,
// 192.168.255.255, 8.8.8.8, all on port 9): the local address the system would
// send from. A target without a route adds nothing; 0.0.0.0 and 127.x.y.z are
// dropped; each address is kept once, in the order of the first target that
// gave it. At most four addresses.
std::vector<boost::asio::ip::address_v4> local_ipv4_addrs();

}  // namespace zozide::discovery
