#include "tunnel/device_connection.hpp"

#include <openssl/ssl.h>

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream_base.hpp>

#include "platform/io_error.hpp"

namespace zozide::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

bool fits_request(std::string_view text)
{
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

std::string error_text(const boost::system::error_code& ec)
{
    if (ec.category() == boost::system::system_category()) return platform::io_error_text(ec.value());
    if (ec.category() == asio::error::get_ssl_category()) {
        char buf[256];
        ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
        return buf;
    }
    return ec.message();
}

// Puts the upgrade request's header lines in their fixed order, with
// nothing besides them.
struct UpgradeRequestOrder {
    void operator()(websocket::request_type& req) const
    {
        std::string host(req[http::field::host]);
        std::string key(req[http::field::sec_websocket_key]);
        req.clear();
        req.insert(http::field::host, host);
        req.insert(http::field::connection, "Upgrade");
        req.insert(http::field::upgrade, "websocket");
        req.insert(http::field::sec_websocket_version, "13");
        req.insert(http::field::sec_websocket_key, key);
    }
};

// The check goes into the context before the connection is made from it,
// since the connection copies the verification mode when it is made.
net::SslCtxPtr with_fingerprint_check(net::SslCtxPtr ctx, const std::string* fingerprint)
{
    net::set_fingerprint_check(ctx.get(), fingerprint);
    return ctx;
}

}  // namespace

std::string device_url(std::string_view host, std::string_view token)
{
    std::string url = "wss://";
    url += host;
    url += ":" + std::to_string(device_port) + "/ws/vnc?token=";
    url += token;
    return url;
}

Expected<DeviceAddress> parse_device_url(std::string_view url)
{
    constexpr std::string_view scheme = "wss://";
    if (url.substr(0, scheme.size()) != scheme) return make_error("URL scheme is not wss");
    if (!fits_request(url))
        return make_error("the device address or token holds a space or a control character");
    std::string_view rest = url.substr(scheme.size());
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    if (authority.empty()) return make_error("empty host");

    DeviceAddress address;
    address.authority = std::string(authority);
    std::string_view host = authority;
    std::size_t colon = authority.rfind(':');
    std::size_t bracket = authority.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        std::string_view port = authority.substr(colon + 1);
        unsigned value = 0;
        auto [p, err] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (port.empty() || err != std::errc{} || p != port.data() + port.size() || value > 65535) {
            return make_error("invalid port number");
        }
        address.port = static_cast<unsigned short>(value);
        host = authority.substr(0, colon);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return make_error("empty host");
    address.host = std::string(host);
    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    address.target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
    return address;
}

DeviceConnection::DeviceConnection(tcp::socket socket, net::SslCtxPtr ctx, std::string fp)
    : fingerprint(std::move(fp)),
      tls(with_fingerprint_check(std::move(ctx), &fingerprint)),
      ws(std::move(socket), tls.get())
{
}

asio::awaitable<Expected<std::unique_ptr<DeviceConnection>>> open_device(std::string_view url,
                                                                         std::string fingerprint)
{
    auto parsed = parse_device_url(url);
    if (!parsed) co_return std::move(parsed).take_error();
    const DeviceAddress& address = *parsed;
    auto ex = co_await asio::this_coro::executor;

    // Resolution: an address literal stands for itself; a name goes to the
    // system resolver, which runs off the pool's threads.
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(address.host, ec);
    const bool is_name = static_cast<bool>(ec);
    if (!is_name) {
        endpoints.emplace_back(literal, address.port);
    } else {
        tcp::resolver resolver(ex);
        auto [rec, results] = co_await resolver.async_resolve(address.host, std::to_string(address.port),
                                                              asio::as_tuple(asio::use_awaitable));
        if (rec) co_return make_error(error_text(rec));
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) co_return make_error("could not resolve to any address");

    tcp::socket socket(ex);
    auto [cec, connected] =
        co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return make_error(error_text(cec));

    auto connection = std::make_unique<DeviceConnection>(
        std::move(socket), net::make_client_ctx(net::tunnel_signature_schemes), std::move(fingerprint));
    net::TlsSocket& tls = connection->ws.next_layer().next_layer();
    if (is_name) {  // a DNS name: the only kind of server name sent
        SSL_set_tlsext_host_name(tls.native_handle(), address.host.c_str());
    }
    auto [hec] = co_await tls.async_handshake(asio::as_tuple(asio::use_awaitable));
    if (hec) co_return make_error(error_text(hec));

    DeviceStream& ws = connection->ws;
    apply_websocket_limits(ws);
    ws.set_option(websocket::stream_base::decorator(UpgradeRequestOrder{}));
    websocket::response_type answer;
    auto [wec] = co_await ws.async_handshake(answer, address.authority, address.target,
                                             asio::as_tuple(asio::use_awaitable));
    if (wec) co_return make_error(error_text(wec));
    if (answer.count(http::field::sec_websocket_protocol) != 0) {
        co_return make_error("the device chose a subprotocol that was not asked for");
    }
    ws.next_layer().start_frames_out();
    co_return std::move(connection);
}

}  // namespace zozide::tunnel
