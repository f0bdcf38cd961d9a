// probe_device: the health probe of one IPv4 address, and the settings of the
// discovery client that all probes of a discovery call share. A probe is a
// coroutine on the task pool; its connect and the time-out that races it run
// together on one worker of the pool. It never fails and never reports:
// every failure is the same silence as an empty address.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "net/https_client.hpp"

namespace zozide::discovery {

inline constexpr std::uint16_t device_port = 7900;
inline constexpr std::chrono::milliseconds probe_connect_timeout{600};
inline constexpr std::chrono::milliseconds discovery_timeout{1200};
inline constexpr const char* service_name = "zolt-bridge";
// The largest /health body taken (64 KiB); a larger one is no hit. A sweep
// runs a thousand probes at once, so each keeps to this.
inline constexpr std::uint64_t health_body_limit = 64 * 1024;

// One device found: its dotted address and its display name.
struct FoundDevice {
    std::string host;
    std::string name;
};

// 1.2 s per exchange, any certificate accepted, the client's defaults otherwise.
net::ClientOptions discovery_client_options();

// A plain TCP connect to ip:port within 600 ms of the probe's start, closed at
// once; then GET https://{ip}:{port}/health. A hit needs a 2xx status and a
// JSON object of at most health_body_limit bytes whose `service` is exactly
// "zolt-bridge"; the name is a non-empty string `node`, else the address
// text. `port` differs from device_port in tests only.
boost::asio::awaitable<std::optional<FoundDevice>> probe_device(std::shared_ptr<net::HttpsClient> client,
                                                                boost::asio::ip::address_v4 ip,
                                                                std::uint16_t port = device_port);

}  // namespace zozide::discovery
