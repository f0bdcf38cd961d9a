// The tunnel's connection to the device's desktop endpoint,
// wss://{host}:7900/ws/vnc?token={token}: name resolution through the system
// resolver, TCP connect to every address in turn, TLS with the tunnel
// configuration under FingerprintCheck, and the WebSocket client handshake
// with exactly the upgrade request below. Runs on the tunnel's worker.
//
// The upgrade request, line by line: the request line, then Host, Connection:
// Upgrade, Upgrade: websocket, Sec-WebSocket-Version: 13 and a fresh
// Sec-WebSocket-Key, nothing else (no Origin, User-Agent or extension).
// Host and token go into the request unchanged; a URL that holds a control
// character or a space is refused instead, since it would break the request
// line or add header lines.
//
// The handshake is written and read here, not by Beast, whose parser stops
// at 8 KiB of answer and takes an Upgrade list that merely holds
// "websocket": the answer is read under the handshake limits (65,536 bytes,
// 124 header lines) and must have status 101, one Upgrade equal to
// "websocket" in any letter case, a Connection holding "Upgrade", the accept
// value for the key sent and no subprotocol. Beast's stream is then opened on
// the finished handshake, without a byte reaching the device.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/expected.hpp"
#include "net/tls.hpp"
#include "tunnel/websocket_limits.hpp"

namespace zozide::tunnel {

// wss://{host}:7900/ws/vnc?token={token}, host and token as given.
std::string device_url(std::string_view host, std::string_view token);

// The parts of a device URL that the connection uses.
struct DeviceAddress {
    std::string authority;  // the Host header: the authority without user information
    std::string host;  // for resolution and the server name: without port and brackets
    unsigned short port = device_port;
    std::string target;  // path and query
};
Expected<DeviceAddress> parse_device_url(std::string_view url);

// One open device connection. Owns its TLS configuration and the fingerprint
// that the configuration's FingerprintCheck reads, so it is never moved.
struct DeviceConnection {
    DeviceConnection(boost::asio::ip::tcp::socket socket, net::SslCtxPtr ctx, std::string fingerprint);
    DeviceConnection(const DeviceConnection&) = delete;
    DeviceConnection& operator=(const DeviceConnection&) = delete;

    std::string fingerprint;
    net::SslCtxPtr tls;
    DeviceStream ws;
};

// Opens the device connection; the error is the device connection's error
// text (the tunnel puts "gateway tunnel: " before it).
boost::asio::awaitable<Expected<std::unique_ptr<DeviceConnection>>> open_device(std::string_view url,
                                                                                std::string fingerprint);

}  // namespace zozide::tunnel
