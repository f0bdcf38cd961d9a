/*
 * Runs a loopback HTTP CONNECT proxy on its own io_context thread, recording each tunnel's
 * requested target. The constructor spawns accept_loop, which starts one tunnel coroutine per
 * accepted socket. Each tunnel reads the CONNECT head, connects upstream, answers 200, then pumps
 * bytes both ways. The mutex guards only targets_, which tunnels write on the proxy thread and
 * targets() reads from the test thread.
 */
#include "support/connect_proxy.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace zozide::test {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// Copies one direction until a read or write fails, including end of stream. Both sockets are held
// by shared_ptr so they stay alive while either pump is still running.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to)
{
    char data[16384];
    for (;;) {
        auto [ec, n] = co_await from->async_read_some(asio::buffer(data), as_tuple_awaitable);
        if (ec) break;
        auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(data, n), as_tuple_awaitable);
        if (wec) break;
    }
    boost::system::error_code ignored;
    // Half-closing the destination passes the end of stream on to the other peer, while the
    // opposite pump can still carry data back.
    to->shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

// Binding to port 0 lets the system pick a free port, which url() reads back. The accept loop is
// queued before the thread starts running io_.
ConnectProxy::ConnectProxy(const std::string& address, std::string forward_to)
    : forward_to_(std::move(forward_to)), acceptor_(io_, tcp::endpoint(asio::ip::make_address(address), 0))
{
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

ConnectProxy::~ConnectProxy()
{
    // Stopping io_ makes run() return, so join cannot wait for open tunnels to finish.
    io_.stop();
    thread_.join();
}

std::string ConnectProxy::url() const
{
    const auto endpoint = acceptor_.local_endpoint();
    return "http://" + endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

std::vector<std::string> ConnectProxy::targets() const
{
    std::lock_guard lock(mutex_);
    return targets_;
}

asio::awaitable<void> ConnectProxy::accept_loop()
{
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(as_tuple_awaitable);
        if (ec) co_return;
        asio::co_spawn(io_, tunnel(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> ConnectProxy::tunnel(tcp::socket client_socket)
{
    auto client = std::make_shared<tcp::socket>(std::move(client_socket));
    std::string head;
    // async_read_until may read bytes past the blank line into head; n is only the length up to
    // and including it.
    auto [ec, n] = co_await asio::async_read_until(*client, asio::dynamic_buffer(head), "\r\n\r\n",
                                                   as_tuple_awaitable);
    if (ec || !head.starts_with("CONNECT ")) co_return;
    const std::string target = head.substr(8, head.find(' ', 8) - 8);
    {
        std::lock_guard lock(mutex_);
        // The target is recorded before any upstream connection is attempted, so targets() also
        // lists tunnels that then fail.
        targets_.push_back(target);
    }
    const std::string upstream_at = forward_to_.empty() ? target : forward_to_;
    const auto colon = upstream_at.rfind(':');
    auto upstream = std::make_shared<tcp::socket>(io_);
    boost::system::error_code parse_ec;
    // make_address accepts only a literal IP, so a host name target without forward_to ends the
    // tunnel here.
    const auto address = asio::ip::make_address(upstream_at.substr(0, colon), parse_ec);
    if (parse_ec) co_return;
    const auto port = static_cast<unsigned short>(std::stoi(upstream_at.substr(colon + 1)));
    auto [cec] = co_await upstream->async_connect(tcp::endpoint(address, port), as_tuple_awaitable);
    if (cec) co_return;
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(*client, asio::buffer(established), as_tuple_awaitable);
    // Bytes the client sent after the CONNECT head, already sitting in head, are forwarded first
    // so none are lost.
    if (head.size() > n) co_await asio::async_write(*upstream, asio::buffer(head.substr(n)), as_tuple_awaitable);
    asio::co_spawn(io_, pump(upstream, client), asio::detached);
    co_await pump(client, upstream);
}

}  // namespace zozide::test
