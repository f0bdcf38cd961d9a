// run_tunnel: the task that carries one remote-desktop connection. It serves
// the viewer's handshake on an accepted loopback connection, opens the
// device's desktop endpoint, and relays whole WebSocket messages both ways
// until one direction ends; then both TCP connections are closed, without a
// close frame or TLS closure alert of the tunnel's own. Started detached by
// accept_loop on a worker of the task pool; every operation of the tunnel
// runs on that worker's thread.
//
// The relay. Beast hands data messages to a read and control frames to the
// stream's control callback, so each direction (viewer to device, device to
// viewer) is two activities:
// - the reader reads one message from its source, writes it to the other
//   connection as one frame of the same kind, and reads the next only once
//   that write has completed: one message in flight per direction;
// - the control writer forwards the ping or pong that the source's control
//   callback left in the direction's one slot to the other connection. Until
//   it has been written, the source is not read (its reads are paused), so a
//   direction holds at most one control frame and a peer that floods pings
//   is slowed by the far side's flow control like one that floods data.
//   Beast answers a ping on the receiving connection itself, within the read.
//   The reader waits for the slot to drain before it writes, so frames leave
//   in the order they arrived.
// A close ends the source's read with error::closed once the source has
// answered it (GuardedStream writes the answer: the same code and reason, an
// empty close for an empty one, 1002 "Protocol violation" for a code no close
// may carry); the reader then forwards it as it was answered, and the tunnel
// ends as soon as that close frame has been handed to the transport. Any read
// or write error ends the tunnel too. The four activities share the worker,
// whose handlers run in the order they became ready, so neither direction can
// starve the other.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/expected.hpp"

namespace zozide::tunnel {

// `target` is the one request target that the viewer handshake serves. The
// result (the handshake's error text, or "gateway tunnel: {error}") is for
// nobody: the caller drops it.
boost::asio::awaitable<Expected<void>> run_tunnel(boost::asio::ip::tcp::socket viewer, std::string host,
                                                  std::string token, std::string fingerprint,
                                                  std::string target);

}  // namespace zozide::tunnel
