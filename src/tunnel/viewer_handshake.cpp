/*
 * Completes the server side of a viewer's WebSocket opening handshake over a guarded TCP stream.
 * accept_viewer reads only the request header. It refuses a request that check_request faults or
 * that has bytes after it. Otherwise it writes its own 101 answer to the layer under the guard,
 * then runs Beast's accept on a made-up request with writes muted, so Beast's stream opens without
 * a second answer going out. websocket_accept_value supplies the Sec-WebSocket-Accept value, and
 * secret_target supplies the one path the listener serves.
 */
#include "tunnel/viewer_handshake.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "tunnel/upgrade_tokens.hpp"
#include "tunnel/viewer_origin.hpp"

namespace zozide::tunnel {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Equal-length inputs are compared with OpenSSL's CRYPTO_memcmp, whose time does not depend on
// where the bytes first differ.
bool same_secret(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Returns an empty string when the request passes, otherwise the text of the first failing check.
// Checks run in this order, so a request with several faults reports only the earliest. A missing
// Origin passes, while two or more Origin fields fail.
std::string check_request(const http::request<http::empty_body>& req, std::string_view target)
{
    if (req.method() != http::verb::get) return "request is not a GET";
    if (req.version() < 11) return "HTTP version below 1.1";
    if (!same_secret(req.target(), target)) return "request for an unknown path";
    std::size_t origins = req.count(http::field::origin);
    if (origins > 1 || (origins == 1 && req[http::field::origin] != viewer_origin)) return "foreign origin";
    auto connection = req.find(http::field::connection);
    if (connection == req.end() || !has_upgrade_token(connection->value())) return "no Connection: Upgrade";
    auto upgrade = req.find(http::field::upgrade);
    if (upgrade == req.end() || !is_websocket_upgrade(upgrade->value())) return "no Upgrade: websocket";
    auto version = req.find(http::field::sec_websocket_version);
    if (version == req.end() || version->value() != "13") return "no Sec-WebSocket-Version: 13";
    if (req.find(http::field::sec_websocket_key) == req.end()) return "no Sec-WebSocket-Key";
    return {};
}

}  // namespace

std::string websocket_accept_value(std::string_view key)
{
    std::string text(key);
    text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // Sized for base64 of the 20-byte SHA-1 digest: 4 * ((20 + 2) / 3) + 1 = 29 bytes, which is 28
    // characters plus the NUL that EVP_EncodeBlock writes. n is 28, so the NUL is left out of the
    // returned string.
    unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::string secret_target(std::string_view secret)
{
    std::string target = "/";
    target += secret;
    return target;
}

asio::awaitable<Expected<void>> accept_viewer(ViewerStream& ws, std::string_view target)
{
    auto& guarded = ws.next_layer();
    boost::beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(max_handshake_bytes);
    auto [ec, n] =
        co_await http::async_read_header(guarded, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return make_error(ec.message());
    // Anything the client sent past the header fails the handshake instead of being taken as
    // frames, whether it is already in this buffer or still waiting in the guarded stream.
    if (buffer.size() != 0 || guarded.has_pending_input()) co_return make_error("bytes after the upgrade request");
    const auto& req = parser.get();
    if (std::string problem = check_request(req, target); !problem.empty()) co_return make_error(problem);

    // The status line echoes the request's version: version() is 11 for HTTP/1.1, which gives
    // "HTTP/1.1".
    std::string answer = "HTTP/" + std::to_string(req.version() / 10) + "." +
                         std::to_string(req.version() % 10) +
                         " 101 Switching Protocols\r\nconnection: Upgrade\r\nupgrade: websocket\r\n"
                         "sec-websocket-accept: " +
                         websocket_accept_value(req[http::field::sec_websocket_key]) + "\r\n\r\n";
    // Written to the layer below the guarded stream, before any muting, so this answer is the one
    // the viewer receives.
    auto [wec, wn] = co_await asio::async_write(guarded.next_layer(), asio::buffer(answer),
                                                asio::as_tuple(asio::use_awaitable));
    if (wec) co_return make_error(wec.message());

    // Beast opens its stream only through its own accept, whose answer (with
    // a Server header of its own) is swallowed: the one above has gone out.
    http::request<http::empty_body> plain;
    plain.method(http::verb::get);
    plain.version(11);
    plain.target("/");
    plain.set(http::field::host, "127.0.0.1");
    plain.set(http::field::connection, "Upgrade");
    plain.set(http::field::upgrade, "websocket");
    plain.set(http::field::sec_websocket_version, "13");
    // Any well-formed key serves here, because the answer Beast builds from it is never sent.
    plain.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    guarded.mute_writes(true);
    auto [aec] = co_await ws.async_accept(plain, asio::as_tuple(asio::use_awaitable));
    // Unmuted right after accept, whatever its result, so frames written after the handshake reach
    // the viewer.
    guarded.mute_writes(false);
    if (aec) co_return make_error(aec.message());
    guarded.start_frames_out();
    co_return Expected<void>{};
}

}  // namespace zozide::tunnel
