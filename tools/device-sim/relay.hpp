// The desktop endpoint /ws/vnc of the simulated device: checks the token of
// the request (401 when it is not one the device issued), connects to the
// VNC server's TCP port (503 when it does not run), accepts the WebSocket and
// relays: each WebSocket message's bytes go to the VNC server, and whatever
// the VNC server sends goes back as a binary message. When the VNC server
// ends the connection, the WebSocket is closed with 1001 "VNC server stopped".
// Runs on the fake device's thread.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "support/fake_device.hpp"

namespace zozide::sim {

// `token_ok` judges the token; `vnc_port` gives the VNC server's port (0 when it is stopped).
boost::asio::awaitable<void> relay_desktop(test::Stream& stream, test::BeastRequest request,
                                           std::function<bool(std::string_view)> token_ok,
                                           std::function<unsigned short()> vnc_port);

}  // namespace zozide::sim
