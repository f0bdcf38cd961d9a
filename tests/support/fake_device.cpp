/*
 * Runs a TLS HTTP/1.1 test server on its own io_context thread. Routes are keyed by method and
 * path and answer with a Reply, a Reply built by a Handler, or a StreamHandler that takes over the
 * connection. Each session records its ClientHello through an OpenSSL callback, then records each
 * request. It also tracks connection counts in a Shared block that the test thread reads under one
 * mutex. Every change goes through Shared::note, which wakes the condition variable that
 * wait_until sleeps on, so tests can wait for requests or connections.
 */
#include "support/fake_device.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

namespace zozide::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::use_awaitable;
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// What the accept loop, the sessions and the ClientHello callback share with
// the test thread.
struct FakeDevice::Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::pair<std::string, std::string>, Route> routes;
    std::shared_ptr<asio::ssl::context> context;
    TestCert cert;
    std::vector<RecordedRequest> requests;
    std::vector<ClientHello> hellos;
    // connections counts every accepted session; open is decreased again when a session ends.
    std::size_t connections = 0;
    std::size_t open = 0;

    // Makes the change under the lock and notifies after releasing it; any state a waiter watches
    // must change through here, or wait_until will not wake for it.
    void note(const std::function<void()>& change)
    {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }
};

namespace {

// Reads big-endian 16-bit values after skipping a length prefix of `prefix` bytes, and drops an
// odd trailing byte. With prefix 2, bytes {00 04 12 34 56 78} give {0x1234, 0x5678}.
std::vector<std::uint16_t> read_u16_list(const unsigned char* data, std::size_t len, std::size_t prefix)
{
    std::vector<std::uint16_t> out;
    if (len < prefix) return out;
    for (std::size_t i = prefix; i + 1 < len; i += 2)
        out.push_back(static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]));
    return out;
}

// OpenSSL calls this on the io thread during each handshake. It always returns success, so
// recording never blocks a handshake.
int on_client_hello(SSL* ssl, int*, void* arg)
{
    auto* shared = static_cast<FakeDevice::Shared*>(arg);
    ClientHello hello;
    const unsigned char* data = nullptr;
    std::size_t len = SSL_client_hello_get0_ciphers(ssl, &data);
    // The cipher list has no length prefix here, unlike the extensions below.
    hello.cipher_suites = read_u16_list(data, len, 0);
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &data, &len) == 1)
        hello.groups = read_u16_list(data, len, 2);
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_signature_algorithms, &data, &len) == 1)
        hello.signature_schemes = read_u16_list(data, len, 2);
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &data, &len) == 1)
        hello.versions = read_u16_list(data, len, 1);
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &len) == 1) {
        // After the 2-byte list length, each protocol is a 1-byte length followed by its bytes; a
        // truncated entry stops the walk.
        for (std::size_t i = 2; i < len;) {
            const std::size_t n = data[i];
            if (i + 1 + n > len) break;
            hello.alpn.emplace_back(reinterpret_cast<const char*>(data + i + 1), n);
            i += 1 + n;
        }
    }
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &len) == 1 && len > 5) {
        // The 2-byte name length sits after the list length and the 1-byte name type, and the name
        // starts at offset 5; only the first name is read.
        const std::size_t n = static_cast<std::size_t>(data[3] << 8 | data[4]);
        if (5 + n <= len) hello.server_name.assign(reinterpret_cast<const char*>(data + 5), n);
    }
    shared->note([&] { shared->hellos.push_back(std::move(hello)); });
    return SSL_CLIENT_HELLO_SUCCESS;
}

bool same_name(std::string_view a, std::string_view b)
{
    // Compares ASCII case-insensitively; the four-iterator std::equal also requires equal lengths.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// Sends nothing more: reads and drops what comes until the peer closes (or
// the device is destroyed, which drops the frame).
asio::awaitable<void> stay_silent(Stream& stream)
{
    char scratch[4096];
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), as_tuple_awaitable);
        if (ec) co_return;
    }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const
{
    // Gives the first matching header in the order received.
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return value;
    return std::nullopt;
}

FakeDevice::FakeDevice(DeviceOptions options)
    : shared_(std::make_shared<Shared>()), address_(options.address), acceptor_(io_)
{
    // The certificate is set before accepting, so the first session already finds a context.
    set_certificate(options.cert);
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(options.address), options.port);
    acceptor_.open(endpoint.protocol());
    // reuse_address lets a test bind a fixed port again soon after a previous device closed it;
    // with port 0 the chosen port is read back into port_.
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(4096);
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

FakeDevice::~FakeDevice()
{
    io_.stop();
    thread_.join();
}

std::shared_ptr<asio::ssl::context> FakeDevice::make_context(const TestCert& cert)
{
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain(asio::buffer(cert.cert_pem));
    ctx->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    SSL_CTX_set_security_level(ctx->native_handle(), 0);  // answers every client the tests build
    // Each context carries the callback with the Shared pointer, so hellos are recorded under
    // whichever certificate is current.
    SSL_CTX_set_client_hello_cb(ctx->native_handle(), on_client_hello, shared_.get());
    return ctx;
}

void FakeDevice::set_certificate(const TestCert& cert)
{
    // The context is built outside the lock. Sessions already running keep the context they
    // copied, and only later connections use the new one.
    auto ctx = make_context(cert);
    std::lock_guard lock(shared_->mutex);
    shared_->context = std::move(ctx);
    shared_->cert = cert;
}

TestCert FakeDevice::certificate() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->cert;
}

std::string FakeDevice::base_url() const { return "https://" + address_ + ":" + std::to_string(port_); }

void FakeDevice::route(const std::string& method, const std::string& path, Reply reply)
{
    // Every matching request gets a copy of the same reply.
    route(method, path, Handler([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

void FakeDevice::route(const std::string& method, const std::string& path, Handler handler)
{
    route(method, path, std::move(handler), nullptr);
}

void FakeDevice::route(const std::string& method, const std::string& path, Handler handler, BodyPieces pieces)
{
    std::lock_guard lock(shared_->mutex);
    // A later route for the same method and path replaces the earlier one; non-null pieces makes
    // the session pass the body on in pieces instead of keeping it.
    shared_->routes[{method, path}] = Route{std::move(handler), nullptr, std::move(pieces)};
}

void FakeDevice::route_stream(const std::string& method, const std::string& path, StreamHandler handler)
{
    std::lock_guard lock(shared_->mutex);
    shared_->routes[{method, path}] = Route{nullptr, std::move(handler), nullptr};
}

// A copy is returned so the session uses the route without holding the lock.
std::optional<FakeDevice::Route> FakeDevice::find_route(const std::string& method, const std::string& path) const
{
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->routes.find({method, path});
    if (it == shared_->routes.end()) return std::nullopt;
    return it->second;
}

std::vector<RecordedRequest> FakeDevice::requests() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->requests;
}

std::vector<ClientHello> FakeDevice::hellos() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->hellos;
}

std::size_t FakeDevice::connections() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->connections;
}

std::size_t FakeDevice::open_connections() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->open;
}

bool FakeDevice::wait_until(const std::function<bool(const FakeDevice&)>& done,
                            std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(shared_->mutex);
    for (;;) {
        // done runs with the lock released because it calls accessors that take the same
        // non-recursive mutex.
        lock.unlock();
        if (done(*this)) return true;
        lock.lock();
        // On timeout, done is checked once more so a change made just before the deadline still
        // counts.
        if (shared_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            lock.unlock();
            return done(*this);
        }
    }
}

bool FakeDevice::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const
{
    return wait_until([count](const FakeDevice& d) { return d.requests().size() >= count; }, limit);
}

asio::awaitable<void> FakeDevice::accept_loop()
{
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(as_tuple_awaitable);
        if (ec) {
            // operation_aborted ends the loop; any other accept error, such as running out of
            // descriptors, is retried.
            if (ec == asio::error::operation_aborted) co_return;
            continue;  // a refused accept (no descriptor left) is retried
        }
        asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> FakeDevice::session(asio::ip::tcp::socket socket)
{
    std::shared_ptr<asio::ssl::context> ctx;
    {
        std::lock_guard lock(shared_->mutex);
        // The context is copied once, so a set_certificate during this session does not affect it.
        ctx = shared_->context;
    }
    shared_->note([&] {
        ++shared_->connections;
        ++shared_->open;
    });
    // Decreases open on whichever co_return ends the session, so open_connections falls back after
    // failed handshakes too.
    struct Closed {
        Shared* shared;
        ~Closed()
        {
            shared->note([&] { --shared->open; });
        }
    } closed{shared_.get()};

    Stream stream(boost::beast::tcp_stream(std::move(socket)), *ctx);
    auto [hs_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_tuple_awaitable);
    // A failed handshake still leaves the connection counted and its hello possibly recorded.
    if (hs_ec) co_return;

    boost::beast::flat_buffer buffer;
    for (;;) {
        // The head first: the route decides whether the body is kept or handed on in pieces.
        http::request_parser<http::empty_body> head;
        head.body_limit(boost::none);
        auto [head_ec, head_n] = co_await http::async_read_header(stream, buffer, head, as_tuple_awaitable);
        if (head_ec) co_return;
        RecordedRequest record;
        record.method = std::string(head.get().method_string());
        record.target = std::string(head.get().target());
        for (const auto& field : head.get()) record.headers.emplace_back(field.name_string(), field.value());
        auto route = find_route(record.method, record.path());

        BeastRequest request;
        if (route && route->pieces) {
            http::request_parser<http::buffer_body> parser(std::move(head));
            std::vector<char> piece(256 * 1024);
            // need_buffer only means the 256 KiB piece is full; the bytes received are piece size
            // minus what remains, so 262144 with 100 left gives 262044. The body is not kept, only
            // body_size.
            while (!parser.is_done()) {
                parser.get().body().data = piece.data();
                parser.get().body().size = piece.size();
                auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_tuple_awaitable);
                if (ec && ec != http::error::need_buffer) co_return;
                const std::size_t got = piece.size() - parser.get().body().size;
                record.body_size += got;
                route->pieces(std::string_view(piece.data(), got));
            }
            // The request handed on keeps only the head; its body is empty.
            request = BeastRequest(std::move(parser.get().base()));
        } else {
            http::request_parser<http::string_body> parser(std::move(head));
            parser.body_limit(boost::none);
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_tuple_awaitable);
            if (ec) co_return;
            request = parser.release();
            record.body = request.body();
            record.body_size = record.body.size();
        }
        // The request is recorded before any reply, delay or silence, so wait_for_requests sees
        // requests that never get an answer.
        shared_->note([&] { shared_->requests.push_back(record); });

        if (route && route->stream_handler) {
            // A stream handler owns the rest of the connection; the session ends when it returns.
            co_await route->stream_handler(stream, std::move(request));
            co_return;
        }
        Reply reply;
        if (route) reply = route->handler(record);
        else reply.status = 404, reply.reason = "Not Found";
        if (!co_await answer(stream, reply, request.keep_alive())) co_return;
    }
}

// Writes `reply`; false when the connection is to end.
asio::awaitable<bool> FakeDevice::answer(Stream& stream, const Reply& reply, bool keep_alive)
{
    // The delay comes before everything, including never_answer.
    if (reply.delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
        co_await timer.async_wait(as_tuple_awaitable);
    }
    if (reply.never_answer) {
        co_await stay_silent(stream);
        co_return false;
    }
    // The announced length is the full one even when cut_after or stall_after stops sending
    // sooner, so the client sees a body shorter than announced.
    const std::uint64_t length = reply.stream ? reply.stream_length : reply.body.size();
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += reply.chunked ? std::string("Transfer-Encoding: chunked\r\n\r\n")
                          : "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    auto [head_ec, head_n] = co_await asio::async_write(stream, asio::buffer(head), as_tuple_awaitable);
    if (head_ec) co_return false;

    // Unset limits count as SIZE_MAX; cut_after 10 with no stall_after gives a limit of 10.
    const std::size_t limit = std::min(reply.cut_after.value_or(SIZE_MAX), reply.stall_after.value_or(SIZE_MAX));
    std::size_t sent = 0;
    auto send = [&](std::string_view piece) -> asio::awaitable<bool> {
        // Trims each piece to the bytes still allowed: with limit 10, sent 6 and an 8-byte piece,
        // 4 bytes go out.
        piece = piece.substr(0, std::min(piece.size(), limit - sent));
        if (reply.chunked) {
            if (piece.empty()) co_return true;  // an empty chunk would end the body
            char size[20];
            // The chunk size line is hexadecimal, so 26 bytes give "1a\r\n".
            const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            const std::string chunk = std::string(size, static_cast<std::size_t>(n)) + std::string(piece) + "\r\n";
            auto [ec, written] = co_await asio::async_write(stream, asio::buffer(chunk), as_tuple_awaitable);
            sent += piece.size();
            co_return !ec;
        }
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(piece.data(), piece.size()),
                                                  as_tuple_awaitable);
        sent += n;
        co_return !ec;
    };
    bool ok = true;
    if (reply.stream) {
        // The stream callback is pulled until it gives an empty string, a write fails, or the
        // limit is reached.
        for (std::string piece = reply.stream(); ok && !piece.empty() && sent < limit; piece = reply.stream())
            ok = co_await send(piece);
    } else {
        ok = co_await send(reply.body);
    }
    if (ok && reply.chunked) {
        // The terminating chunk is written whenever every send succeeded.
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")),
                                                  as_tuple_awaitable);
        ok = !ec;
    }
    if (!ok) co_return false;
    if (reply.cut_after && sent >= *reply.cut_after) {
        boost::system::error_code ignored;
        // Closing both directions drops the connection after the cut, so the client sees it end
        // mid-body.
        stream.next_layer().socket().shutdown(asio::socket_base::shutdown_both, ignored);
        stream.next_layer().socket().close(ignored);
        co_return false;
    }
    if (reply.stall_after && sent >= *reply.stall_after) {
        co_await stay_silent(stream);
        co_return false;
    }
    // Otherwise the request's keep-alive decides whether the session reads another request.
    co_return keep_alive;
}

}  // namespace zozide::test
