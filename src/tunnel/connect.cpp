/*
 * Serves the connect command. It finds the paired record for the given host, takes its usable
 * token, opens a loopback listener on a port the system picks, and answers with a ws URL whose
 * path is a fresh random secret. The listener then moves into accept_loop, a detached coroutine
 * that accepts viewers and spawns one tunnel_task per connection with its own copies of host,
 * token, fingerprint and target. connect returns as soon as the loop is spawned and does not wait
 * for it.
 */
#include "tunnel/connect.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/arguments.hpp"
#include "core/task_pool.hpp"
#include "platform/io_error.hpp"
#include "platform/random.hpp"
#include "store/store.hpp"
#include "tunnel/tunnel.hpp"
#include "tunnel/viewer_handshake.hpp"

namespace zozide::tunnel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr int listen_backlog = 128;
constexpr std::size_t secret_bytes = 16;

// 128 random bits in base64url without padding: 22 characters.
std::string draw_secret()
{
    std::array<std::byte, secret_bytes> bytes;
    platform::random_bytes(bytes);
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    unsigned bits = 0;
    int count = 0;
    // Bits go in eight at a time and come out six at a time from the top of the pending `count`
    // bits; 16 bytes give 21 full characters from 126 bits.
    for (std::byte b : bytes) {
        bits = (bits << 8) | std::to_integer<unsigned>(b);
        count += 8;
        while (count >= 6) {
            count -= 6;
            text.push_back(alphabet[(bits >> count) & 0x3f]);
        }
    }
    // The 2 bits left over are padded on the right with four zero bits to make the 22nd character,
    // with no '=' padding.
    if (count > 0) text.push_back(alphabet[(bits << (6 - count)) & 0x3f]);
    return text;
}

// The listener on 127.0.0.1, port chosen by the system: non-blocking, closed
// on exec, no address reuse, backlog 128.
Expected<tcp::acceptor> bind_listener(const asio::any_io_executor& ex)
{
    // The socket is made directly, non-blocking and close-on-exec from creation, and no
    // address-reuse option is ever set on it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return make_error(platform::io_error_text(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets bind pick a free port; connect reads it back through local_endpoint.
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, listen_backlog) != 0) {
        // errno is saved before close, which may change it.
        int err = errno;
        ::close(fd);
        return make_error(platform::io_error_text(err));
    }
    tcp::acceptor listener(ex);
    boost::system::error_code ec;
    listener.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return make_error(platform::io_error_text(ec.value()));
    }
    // A waiting connection that its peer reset counts as a failed accept.
    listener.set_option(asio::socket_base::enable_connection_aborted(true), ec);
    return listener;
}

asio::awaitable<void> tunnel_task(tcp::socket viewer, std::string host, std::string token,
                                  std::string fingerprint, std::string target)
{
    // Failures of the tunnel, thrown or returned, end here with no effect on the loop or on other
    // tunnels.
    try {
        // The result has nobody to tell.
        (void)co_await run_tunnel(std::move(viewer), std::move(host), std::move(token),
                                  std::move(fingerprint), std::move(target));
    } catch (const std::exception&) {
    }
}

}  // namespace

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::string host, std::string token,
                                  std::string fingerprint, std::string target)
{
    for (;;) {
        // Each accepted socket gets pool_executor(), so its tunnel runs on a worker taken from the
        // pool, while the loop stays on the listener's executor.
        auto [ec, viewer] = co_await listener.async_accept(pool_executor(), asio::as_tuple(asio::use_awaitable));
        // Any accept error ends the loop, and with it the listener that the coroutine owns, so no
        // more viewers can connect on this port.
        if (ec) break;
        // If marking the viewer close-on-exec fails, the loop ends as well and the viewer's socket
        // is closed with it.
        if (::fcntl(viewer.native_handle(), F_SETFD, FD_CLOEXEC) != 0) break;
        asio::co_spawn(viewer.get_executor(),
                       tunnel_task(std::move(viewer), host, token, fingerprint, target), asio::detached);
        // The cooperative budget: let the pool's other tasks run between accepts.
        co_await asio::post(listener.get_executor(), asio::use_awaitable);
    }
}

asio::awaitable<TaskAnswer> connect(const CommandCall& call)
{
    auto host = decode_arg(call, "host");
    if (!host) co_return std::move(host).take_error();

    std::optional<store::Node> found;
    // The first record whose host matches exactly is used; later records for the same host are
    // ignored.
    for (auto& node : store::load_nodes()) {
        if (node.host == *host) {
            found = std::move(node);
            break;
        }
    }
    if (!found) co_return make_error("Not paired with that device yet.");
    auto token = store::usable_token(*found);
    if (!token) co_return std::move(token).take_error();

    auto listener = bind_listener(pool_executor());
    if (!listener) co_return std::move(listener).take_error();
    boost::system::error_code ec;
    auto local = listener->local_endpoint(ec);
    if (ec) co_return make_error(platform::io_error_text(ec.value()));

    std::string secret = draw_secret();
    auto ex = listener->get_executor();
    // The listener moves into accept_loop, which owns it from here on; the local port has already
    // been read, so the answer does not need the listener.
    asio::co_spawn(ex,
                   accept_loop(std::move(*listener), found->host, std::move(*token), found->fingerprint,
                               secret_target(secret)),
                   asio::detached);
    co_return nlohmann::json("ws://127.0.0.1:" + std::to_string(local.port()) + "/" + secret);
}

}  // namespace zozide::tunnel
