#include "discovery/probe.hpp"

#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/task_pool.hpp"
#include "net/json_body.hpp"

namespace zozide::discovery {

namespace {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::tcp;

// True when ip:port accepts a TCP connection before `deadline`. The
// connection is closed unused when the socket goes out of scope. The connect
// and the timer that races it run on one worker of the pool, with the
// worker's own executor type, so that no executor is boxed.
asio::awaitable<bool, PoolExecutor> port_accepts(address_v4 ip, std::uint16_t port,
                                                 std::chrono::steady_clock::time_point deadline)
{
    using namespace asio::experimental::awaitable_operators;
    constexpr auto on_worker = asio::as_tuple(asio::use_awaitable_t<PoolExecutor>{});
    const PoolExecutor worker = co_await asio::this_coro::executor;
    asio::basic_stream_socket<tcp, PoolExecutor> socket(worker);
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, PoolExecutor>
        timer(worker, deadline);
    auto first = co_await (socket.async_connect(tcp::endpoint(ip, port), on_worker) || timer.async_wait(on_worker));
    if (first.index() != 0) co_return false;
    const auto [error] = std::get<0>(first);
    co_return !error;
}

// The display name in a /health reply, or nothing when the reply is no
// ZOLT device's.
std::optional<std::string> health_name(const nlohmann::json& body, const std::string& host)
{
    if (!body.is_object()) return std::nullopt;
    const auto service = body.find("service");
    if (service == body.end() || !service->is_string() || service->get_ref<const std::string&>() != service_name)
        return std::nullopt;
    const auto node = body.find("node");
    if (node != body.end() && node->is_string() && !node->get_ref<const std::string&>().empty())
        return node->get<std::string>();
    return host;
}

}  // namespace

net::ClientOptions discovery_client_options()
{
    net::ClientOptions options;
    options.timeout = discovery_timeout;
    options.certificate = net::AcceptAnyCertificate{};
    return options;
}

asio::awaitable<std::optional<FoundDevice>> probe_device(std::shared_ptr<net::HttpsClient> client, address_v4 ip,
                                                         std::uint16_t port)
{
    const auto connect_deadline = std::chrono::steady_clock::now() + probe_connect_timeout;
    if (!co_await asio::co_spawn(pool_executor(), port_accepts(ip, port, connect_deadline), asio::use_awaitable))
        co_return std::nullopt;

    const std::string host = ip.to_string();
    net::Request request;
    request.url = "https://" + host + ":" + std::to_string(port) + "/health";
    request.body_limit = health_body_limit;
    auto reply = co_await client->send(std::move(request));
    const auto* response = std::get_if<net::Response>(&reply);
    if (response == nullptr || response->status < 200 || response->status > 299) co_return std::nullopt;

    const Expected<nlohmann::json> body = net::parse_json_body(response->body);
    if (!body) co_return std::nullopt;
    std::optional<std::string> name = health_name(*body, host);
    if (!name) co_return std::nullopt;
    co_return FoundDevice{host, std::move(*name)};
}

}  // namespace zozide::discovery
