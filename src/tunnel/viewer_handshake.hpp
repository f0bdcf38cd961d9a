// The viewer side of the opening handshake: reads the upgrade request on an
// accepted loopback connection, checks it, and writes the 101 answer. Runs on
// the tunnel's worker, inside run_tunnel.
//
// Besides RFC 6455's own rules, the request must be a GET of exactly
// "/{secret}", the listener's unguessable path, compared in constant time,
// and any Origin must be the application's own (viewer_origin): without them
// any local process, or a web page in a browser on this computer, could drive
// the device's desktop with its stored token. A request that fails any check
// gets no answer at all; the connection is then closed by the caller.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/expected.hpp"
#include "tunnel/websocket_limits.hpp"

namespace zozide::tunnel {

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key (RFC 6455 4.2.2).
std::string websocket_accept_value(std::string_view key);

// The request target the listener serves: "/" and its secret.
std::string secret_target(std::string_view secret);

// Completes the handshake; on success `ws` is open and its frames are
// watched. The error texts are the handshake's, for the tunnel's result only.
boost::asio::awaitable<Expected<void>> accept_viewer(ViewerStream& ws, std::string_view target);

}  // namespace zozide::tunnel
