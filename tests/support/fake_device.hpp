// FakeDevice: the ZOLT device the tests talk to, in-process. A TLS server
// (Boost.Beast over OpenSSL) on a loopback address and port (7900 unless the
// test asks for another, 0 for a free one), serving a table of routes that the
// test sets: each route maps a method and a path (the target without its
// query) to a Reply, or to a handler that makes one from the request, or to a
// stream handler that takes the connection over (WebSocket upgrades). Every
// request (method, target, headers, body) and every TLS ClientHello (suites,
// groups, signature schemes, ALPN, server name, versions) is recorded.
//
// The device runs on a thread of its own, so that a test or a busy task pool
// never stalls it. Handlers run on that thread; the recordings may be read
// from any thread. Destroying the device closes every connection it holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "support/test_cert.hpp"

namespace zozide::test {

using Header = std::pair<std::string, std::string>;

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<Header> headers;  // in the order sent, names as sent
    std::string body;  // empty for a route that takes the body in pieces
    std::uint64_t body_size = 0;

    std::string path() const { return target.substr(0, target.find('?')); }
    // The first header of that name (any letter case), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
};

struct ClientHello {
    std::vector<std::uint16_t> cipher_suites;  // as offered, the SCSV included
    std::vector<std::uint16_t> groups;
    std::vector<std::uint16_t> signature_schemes;
    std::vector<std::uint16_t> versions;  // supported_versions
    std::vector<std::string> alpn;
    std::string server_name;  // empty when no SNI was sent
};

// What a route answers.
struct Reply {
    int status = 200;
    std::string reason = "Fake Reason";  // the phrase on the status line
    std::vector<Header> headers;  // Content-Length is added (the whole body's length), unless
    bool chunked = false;  // the body goes in chunks, its length never announced
    std::string body;
    // A body made in pieces (large downloads): called until it gives an empty
    // piece; `stream_length` is announced as Content-Length. Replaces `body`.
    std::function<std::string()> stream;
    std::uint64_t stream_length = 0;

    std::chrono::milliseconds delay{0};  // before the status line
    bool never_answer = false;  // read the request, then keep the connection silent
    std::optional<std::size_t> cut_after;  // close the connection after this many body bytes
    std::optional<std::size_t> stall_after;  // keep silent after this many body bytes
};

using Stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;
using Handler = std::function<Reply(const RecordedRequest&)>;
// Takes a request body piece by piece as it arrives, in place of recording it
// (large uploads); called on the device's thread.
using BodyPieces = std::function<void(std::string_view piece)>;
// Takes the connection over after the request was read (and recorded).
using StreamHandler = std::function<boost::asio::awaitable<void>(Stream&, BeastRequest)>;

struct DeviceOptions {
    std::string address = "127.0.1.2";
    unsigned short port = 7900;
    TestCert cert = make_test_cert();
};

class FakeDevice {
public:
    explicit FakeDevice(DeviceOptions options = {});
    ~FakeDevice();
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    // Routes: a later route for the same method and path replaces the earlier.
    // A request without a route gets 404.
    void route(const std::string& method, const std::string& path, Reply reply);
    void route(const std::string& method, const std::string& path, Handler handler);
    // The request body goes to `pieces`; `handler` answers once it has all come.
    void route(const std::string& method, const std::string& path, Handler handler, BodyPieces pieces);
    void route_stream(const std::string& method, const std::string& path, StreamHandler handler);

    // The certificate for connections accepted from now on.
    void set_certificate(const TestCert& cert);
    TestCert certificate() const;

    const std::string& address() const { return address_; }
    unsigned short port() const { return port_; }
    // "https://{address}:{port}"
    std::string base_url() const;

    std::vector<RecordedRequest> requests() const;
    std::vector<ClientHello> hellos() const;
    // TLS connections accepted so far, and how many of them are still open.
    std::size_t connections() const;
    std::size_t open_connections() const;

    // Wait until `done` holds for the recordings (true), or `limit` passes.
    bool wait_until(const std::function<bool(const FakeDevice&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    // The state the device's thread shares with the test (internal).
    struct Shared;

private:
    struct Route {
        Handler handler;
        StreamHandler stream_handler;
        BodyPieces pieces;
    };

    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket);
    boost::asio::awaitable<bool> answer(Stream& stream, const Reply& reply, bool keep_alive);
    std::optional<Route> find_route(const std::string& method, const std::string& path) const;
    std::shared_ptr<boost::asio::ssl::context> make_context(const TestCert& cert);

    // Declared so that the io_context (and the session frames it holds) goes
    // before the shared state, and the acceptor before the io_context.
    std::shared_ptr<Shared> shared_;
    std::string address_;
    unsigned short port_ = 0;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

}  // namespace zozide::test
