// The two WebSocket connections of a tunnel and the limits both work with.
// Types and settings only; the streams are used on their tunnel's worker.
//
// Beast enforces the message limit, the masking rules, the refusal of
// extensions (the streams are built without permessage-deflate, so an offer
// is never taken up) and the one-frame-per-message writes; GuardedStream
// enforces the frame limit and the handshake limits. The write buffer: Beast
// hands a message to the transport as it writes it, through a buffer of
// 128 KiB where it must mask, and buffers nothing across messages; since the
// relay flushes every message at once, that is the same as handing over
// buffered output once it holds more than 128 KiB.
#pragma once

#include <cstddef>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/tls_socket.hpp"
#include "tunnel/guarded_stream.hpp"

namespace zozide::tunnel {

using ViewerStream = boost::beast::websocket::stream<GuardedStream<boost::asio::ip::tcp::socket>, false>;
using DeviceStream = boost::beast::websocket::stream<GuardedStream<net::TlsSocket>, false>;

inline constexpr std::size_t max_message_bytes = 64u * 1024 * 1024;
inline constexpr std::size_t write_buffer_bytes = 128u * 1024;
inline constexpr unsigned short device_port = 7900;

template <class Stream>
void apply_websocket_limits(Stream& ws)
{
    ws.read_message_max(max_message_bytes);
    ws.write_buffer_bytes(write_buffer_bytes);
    ws.auto_fragment(false);
    ws.set_option(boost::beast::websocket::stream_base::timeout{
        boost::beast::websocket::stream_base::none(), boost::beast::websocket::stream_base::none(), false});
}

}  // namespace zozide::tunnel
