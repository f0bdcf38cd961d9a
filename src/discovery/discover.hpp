// discover_zolt_devices: the task command that sweeps the /24 network of each
// own IPv4 address for ZOLT devices. Runs as one task on the shared pool; its
// probes are tasks of their own on the same pool, all started before the
// first is awaited, sharing one discovery client.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "core/command_call.hpp"
#include "core/task_body.hpp"
#include "discovery/probe.hpp"

namespace zozide::discovery {

inline constexpr const char* no_address_error = "Couldn't determine your network address. Are you on Wi-Fi/LAN?";
inline constexpr const char* no_client_error = "Couldn't initialise the network probe.";

// The addresses a sweep probes, in start order: for each own address whose
// a.b.c prefix is new, a.b.c.1 .. a.b.c.254 without the own addresses.
std::vector<boost::asio::ip::address_v4> sweep_addresses(std::span<const boost::asio::ip::address_v4> own);

// Stable sort, ascending by the ip_sort_key of each host.
void sort_by_address(std::vector<FoundDevice>& found);

// The answer, in the order of `found`: an array of objects with the keys
// host, name and already_paired, in this order; already_paired when
// `paired_hosts` holds the host byte for byte.
Json discovered_json(std::span<const FoundDevice> found,
                            const std::unordered_set<std::string>& paired_hosts);

// The command with the own-address list given and the device port chosen:
// builds the client, reads the paired hosts, sweeps, collects in start order
// and answers sorted by ip_sort_key. The command itself passes
// local_ipv4_addrs() and device_port; tests pass loopback addresses.
boost::asio::awaitable<TaskAnswer> discover_on(std::vector<boost::asio::ip::address_v4> own,
                                                          std::uint16_t port);

// The task body registered as `discover_zolt_devices`; takes no arguments.
boost::asio::awaitable<TaskAnswer> discover_zolt_devices(const CommandCall& call);

}  // namespace zozide::discovery
