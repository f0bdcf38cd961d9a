// TlsSocket's guard on its descriptor: once its TCP socket is closed, no
// operation reaches the descriptor number again, which the system hands to
// the next socket opened anywhere in the process.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "net/tls.hpp"
#include "net/tls_socket.hpp"

namespace zozide::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(TlsSocket, NeverTouchesItsDescriptorOnceClosed)
{
    install_default_provider(builtin_provider());
    auto ctx = make_client_ctx(tunnel_signature_schemes);
    asio::io_context io;
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));

    tcp::socket first(io);
    first.connect(listener.local_endpoint());
    tcp::socket first_peer = listener.accept();
    TlsSocket tls(std::move(first), ctx.get());
    const int old_descriptor = tls.next_layer().native_handle();
    tls.next_layer().close();

    // The next socket takes the lowest free descriptor number: the old one.
    tcp::socket second(io);
    second.connect(listener.local_endpoint());
    ASSERT_EQ(second.native_handle(), old_descriptor);
    tcp::socket second_peer = listener.accept();

    boost::system::error_code handshake_error, write_error, read_error;
    tls.async_handshake([&](boost::system::error_code ec) { handshake_error = ec; });
    const char data[] = "secret";
    tls.async_write_some(asio::buffer(data), [&](boost::system::error_code ec, std::size_t) { write_error = ec; });
    char in[16];
    tls.async_read_some(asio::buffer(in), [&](boost::system::error_code ec, std::size_t) { read_error = ec; });
    io.run();

    EXPECT_TRUE(handshake_error);
    EXPECT_TRUE(write_error);
    EXPECT_TRUE(read_error);
    EXPECT_EQ(second_peer.available(), 0u);  // no ClientHello, no record
}

}  // namespace
}  // namespace zozide::net
