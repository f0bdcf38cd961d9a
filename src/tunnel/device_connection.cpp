/*
 * Opens the WebSocket connection to a paired device over TLS. open_device parses the wss URL into
 * a DeviceAddress, uses an address literal as is or resolves a name, connects over TCP and runs
 * the TLS handshake with the fingerprint check set in the context. It then performs the upgrade
 * itself: it writes its own request, reads the answer header through the guarded layer and judges
 * it with check_answer. Only after that is Beast's stream opened, on a handshake the guarded layer
 * replays locally with writes muted, so Beast sees an already upgraded connection.
 */
#include "tunnel/device_connection.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream_base.hpp>

#include "platform/io_error.hpp"
#include "tunnel/upgrade_tokens.hpp"
#include "tunnel/viewer_handshake.hpp"

namespace zozide::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// Space, control bytes and DEL are refused because they could break or split the request line or
// the Host header built from the URL.
bool fits_request(std::string_view text)
{
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

std::string error_text(const boost::system::error_code& ec)
{
    // System errors get the platform's I/O error text, OpenSSL errors get OpenSSL's string for the
    // code, and any other error gets Boost's message.
    if (ec.category() == boost::system::system_category()) return platform::io_error_text(ec.value());
    if (ec.category() == asio::error::get_ssl_category()) {
        char buf[256];
        ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
        return buf;
    }
    return ec.message();
}

// 16 random bytes, base64-encoded.
Expected<std::string> random_key()
{
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) return make_error("no random bytes for the handshake key");
    // Base64 of 16 bytes is 24 characters, and EVP_EncodeBlock also writes a terminating NUL,
    // hence 25 bytes.
    unsigned char text[25];
    int n = EVP_EncodeBlock(text, raw, sizeof raw);
    return std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n));
}

std::string upgrade_request(const DeviceAddress& address, const std::string& key)
{
    // No subprotocol is offered, which is why check_answer refuses an answer that names one.
    return "GET " + address.target + " HTTP/1.1\r\nHost: " + address.authority +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: " +
           key + "\r\n\r\n";
}

// What is wrong with the device's answer to the upgrade request; empty when
// nothing is.
std::string check_answer(const http::response<http::empty_body>& answer, const std::string& key)
{
    if (answer.result_int() != 101) {
        return "the device answered the upgrade with status " + std::to_string(answer.result_int());
    }
    // Exactly one Upgrade header is required, so an answer with two fails even when both name
    // websocket.
    if (answer.count(http::field::upgrade) != 1 || !is_websocket_upgrade(answer[http::field::upgrade])) {
        return "the device's upgrade answer lacks Upgrade: websocket";
    }
    bool connection = false;
    // Connection may arrive in several headers; the upgrade token in any one of them is enough.
    for (auto [it, end] = answer.equal_range(http::field::connection); it != end; ++it) {
        connection = connection || has_upgrade_token(it->value());
    }
    if (!connection) return "the device's upgrade answer lacks Connection: Upgrade";
    // The accept value must be the one derived from the key this request sent, which ties the
    // answer to this request.
    if (answer.count(http::field::sec_websocket_accept) != 1 ||
        answer[http::field::sec_websocket_accept] != websocket_accept_value(key)) {
        return "the device's upgrade answer carries a wrong Sec-WebSocket-Accept";
    }
    if (answer.count(http::field::sec_websocket_protocol) != 0) {
        return "the device chose a subprotocol that was not asked for";
    }
    return {};
}

// Readies Beast's stream to be opened on a handshake that has already taken
// place: Beast's request is swallowed and its answer made up for its key.
void prepare_beast_open(DeviceStream& ws)
{
    auto& guarded = ws.next_layer();
    // The decorator runs when Beast builds its request in async_handshake, and queues a matching
    // 101 answer for Beast to read, computed from the key Beast has just chosen.
    ws.set_option(websocket::stream_base::decorator([&guarded](websocket::request_type& req) {
        guarded.replay("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " +
                       websocket_accept_value(req[http::field::sec_websocket_key]) + "\r\n\r\n");
    }));
    // With writes muted, Beast's request never reaches the device; open_device unmutes them once
    // Beast's handshake is done.
    guarded.mute_writes(true);
}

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
    // The authority ends at the first /, ? or #; whatever follows keeps that character.
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    if (authority.empty()) return make_error("empty host");

    DeviceAddress address;
    address.authority = std::string(authority);
    std::string_view host = authority;
    // A colon separates the port only when it comes after any closing bracket: [::1] has no port,
    // [::1]:443 has port 443, and with no port the DeviceAddress default stays.
    std::size_t colon = authority.rfind(':');
    std::size_t bracket = authority.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        std::string_view port = authority.substr(colon + 1);
        unsigned value = 0;
        auto [p, err] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The port must be all digits and at most 65535; an empty port, 8a or 70000 is refused.
        if (port.empty() || err != std::errc{} || p != port.data() + port.size() || value > 65535) {
            return make_error("invalid port number");
        }
        address.port = static_cast<unsigned short>(value);
        host = authority.substr(0, colon);
    }
    // The brackets are removed so that make_address can read the IPv6 literal later.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return make_error("empty host");
    address.host = std::string(host);
    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    // The fragment is dropped and the target always starts with /: a rest of ?token=x becomes
    // /?token=x, and an empty rest becomes /.
    address.target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
    return address;
}

// The context's check is given the address of the fingerprint member, so it reads that string for
// as long as the connection exists.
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
    // make_address fails for anything that is not an IPv4 or IPv6 literal, and that failure is
    // what marks the host as a name.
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
    // The endpoints are tried in order until one connects; the error is reported only when all of
    // them fail.
    auto [cec, connected] =
        co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return make_error(error_text(cec));

    auto connection = std::make_unique<DeviceConnection>(
        std::move(socket), net::make_client_ctx(net::tunnel_signature_schemes), std::move(fingerprint));
    net::TlsSocket& tls = connection->ws.next_layer().next_layer();
    // The server name is set only for a name and never for an address literal.
    if (is_name) {  // a DNS name: the only kind of server name sent
        SSL_set_tlsext_host_name(tls.native_handle(), address.host.c_str());
    }
    auto [hec] = co_await tls.async_handshake(asio::as_tuple(asio::use_awaitable));
    if (hec) co_return make_error(error_text(hec));

    // The WebSocket handshake is the tunnel's own, so that the answer is
    // judged by the handshake limits and the rules above rather than
    // Beast's.
    DeviceStream& ws = connection->ws;
    apply_websocket_limits(ws);
    auto& guarded = ws.next_layer();
    guarded.mask_close_answers();
    auto key = random_key();
    if (!key) co_return std::move(key).take_error();
    const std::string request = upgrade_request(address, *key);
    auto [wec, written] =
        co_await asio::async_write(tls, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return make_error(error_text(wec));
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    // An answer header longer than max_handshake_bytes fails the read, so the answer is judged by
    // the tunnel's limit.
    parser.header_limit(max_handshake_bytes);
    auto [rec, read] =
        co_await http::async_read_header(guarded, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return make_error(error_text(rec));
    if (std::string problem = check_answer(parser.get(), *key); !problem.empty()) co_return make_error(problem);
    // The local buffer is dropped when this function returns, so bytes read past the header would
    // never reach the stream; the connection is refused instead.
    if (buffer.size() != 0) co_return make_error("the upgrade answer was read past its end");
    prepare_beast_open(ws);
    // Beast writes its request into the muted layer and reads the replayed 101, so the stream
    // opens with no further exchange with the device.
    auto [oec] =
        co_await ws.async_handshake(address.authority, address.target, asio::as_tuple(asio::use_awaitable));
    // Writes are unmuted before the error check, so the layer is back to normal whether or not
    // Beast's open succeeded.
    guarded.mute_writes(false);
    if (oec) co_return make_error(error_text(oec));
    guarded.start_frames_out();
    co_return std::move(connection);
}

}  // namespace zozide::tunnel
