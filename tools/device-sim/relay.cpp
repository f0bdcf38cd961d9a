/*
 * Serves the desktop WebSocket: relay_desktop checks the request in a fixed order (token, upgrade,
 * VNC connection) and answers the first failure with a bodyless HTTP reply that closes the
 * connection. Once the WebSocket is accepted, two coroutines share the WebSocket and the VNC
 * socket and copy bytes in opposite directions. The relay ends only when both have finished, each
 * one's end causing the other's.
 */
#include "relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "query.hpp"

namespace zozide::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// I/O errors come back as values in a tuple instead of exceptions, so each loop below ends by
// testing them after a failed read or write.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Ws = websocket::stream<test::Stream&>;

asio::awaitable<void> refuse(test::Stream& stream, std::string_view status)
{
    const std::string head =
        "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(head), use_tuple);
}

asio::awaitable<void> viewer_to_vnc(Ws& ws, tcp::socket& vnc)
{
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        if (ec) break;
        auto [wec, wn] = co_await asio::async_write(vnc, buffer.data(), use_tuple);
        if (wec) break;
        // The written message is consumed whole, so the next read starts with an empty buffer and
        // no bytes are sent twice.
        buffer.consume(buffer.size());
    }
    boost::system::error_code ignored;
    // Closing the VNC socket makes the pending read in vnc_to_viewer fail, which ends that
    // direction too.
    vnc.shutdown(tcp::socket::shutdown_both, ignored);
    vnc.close(ignored);
}

asio::awaitable<void> vnc_to_viewer(Ws& ws, tcp::socket& vnc)
{
    // Each read of up to 262144 bytes goes out as one binary message, so message boundaries follow
    // socket reads, not the VNC protocol's own messages.
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        auto [ec, n] = co_await vnc.async_read_some(asio::buffer(buffer), use_tuple);
        if (ec) break;
        ws.binary(true);
        auto [wec, wn] = co_await ws.async_write(asio::buffer(buffer.data(), n), use_tuple);
        // After a failed write no close frame is attempted, since the WebSocket can no longer be
        // written to.
        if (wec) co_return;
    }
    // The close frame makes the viewer side's pending read fail, ending viewer_to_vnc and with it
    // the VNC socket.
    if (ws.is_open()) {
        co_await ws.async_close(
            websocket::close_reason(websocket::close_code::going_away, "VNC server stopped"), use_tuple);
    }
}

}  // namespace

asio::awaitable<void> relay_desktop(test::Stream& stream, test::BeastRequest request,
                                    std::function<bool(std::string_view)> token_ok,
                                    std::function<unsigned short()> vnc_port)
{
    const auto token = query_value(std::string_view(request.target()), "token");
    // The token is checked before the upgrade, so any request lacking a valid token gets 401 even
    // when it is no WebSocket request.
    if (!token || !token_ok(*token)) {
        co_await refuse(stream, "401 Unauthorized");
        co_return;
    }
    if (!websocket::is_upgrade(request)) {
        co_await refuse(stream, "400 Bad Request");
        co_return;
    }
    const unsigned short port = vnc_port();
    tcp::socket vnc(co_await asio::this_coro::executor);
    // Preset to a failure so that a stopped VNC server, reported as port 0, ends in the same 503
    // as a refused connection.
    boost::system::error_code connect_ec = asio::error::connection_refused;
    if (port != 0) {
        std::tie(connect_ec) =
            co_await vnc.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple);
    }
    if (connect_ec) {
        co_await refuse(stream, "503 Service Unavailable");
        co_return;
    }
    // Desktop traffic is small requests answered by large updates: no Nagle delay on either socket.
    vnc.set_option(tcp::no_delay(true));
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().set_option(tcp::no_delay(true), ignored);

    Ws ws(stream);
    // With fragmentation off, each write goes out as a single frame, matching the
    // one-message-per-read behaviour above.
    ws.auto_fragment(false);
    // A viewer message may be up to 64 MiB, since it is held whole in the flat buffer before being
    // passed on.
    ws.read_message_max(64 * 1024 * 1024);
    auto [accept_ec] = co_await ws.async_accept(request, use_tuple);
    if (accept_ec) co_return;
    // Each direction ends the other: the viewer's end closes the VNC socket,
    // and the VNC server's end closes the WebSocket.
    co_await (viewer_to_vnc(ws, vnc) && vnc_to_viewer(ws, vnc));
}

}  // namespace zozide::sim
