// The `connect` command and the loopback listeners it opens. The body runs as
// a task on the shared pool; each listener is owned by its accept_loop, a
// detached task on one worker of the pool that lives until an accept fails;
// each tunnel it starts goes to the next worker in turn.
//
// `connect` answers ws://127.0.0.1:{port}/{secret}: the secret is 128 bits
// from the system random source, drawn for each listener and written as a
// URL-safe path segment, and the listener's tunnels serve only a request for
// exactly that path (see viewer_handshake.hpp).
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/task_body.hpp"

namespace zozide::tunnel {

// The body of `connect` (argument `host`).
boost::asio::awaitable<TaskAnswer> connect(const CommandCall& call);

// Accepts connections on `listener` for good, starting one run_tunnel for
// each with copies of the texts; ends, closing the listener, at the first
// failed accept.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor listener, std::string host,
                                         std::string token, std::string fingerprint, std::string target);

}  // namespace zozide::tunnel
