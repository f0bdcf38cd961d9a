// HttpsClient: the HTTPS client that every device request uses, built per
// purpose (pairing, discovery, files) with one total time-out and one
// certificate policy. libcurl's multi interface driven from the task pool:
// curl_multi_socket_action, with Asio waiting on curl's sockets and its timer;
// each ready socket runs curl under the client's one mutex on a pool thread,
// and each finished exchange resumes its awaiting coroutine on that
// coroutine's executor. Many requests run at once on a few threads; no thread
// blocks per request. A client may be shared by many coroutines on any pool
// thread. Its connections close when the last reference goes; exchanges still
// in flight then fail (kind sending, or body once the status was read).
//
// Defaults of every client: HTTP/1.1 over TLS 1.2 or 1.3, ALPN "http/1.1"
// only, the one default header Accept "*/*", no User-Agent, no
// Accept-Encoding, proxies from ALL_PROXY, HTTP_PROXY, HTTPS_PROXY and
// NO_PROXY (either case), at most 10 redirects, the Authorization header
// dropped when a redirect leaves the host or port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/expected.hpp"

namespace zozide::net {

// The error texts that reach users.
inline constexpr const char* builder_error = "builder error";
std::string sending_error(std::string_view url);  // "error sending request for url ({url})"
std::string redirect_error(std::string_view url);  // "error following redirect for url ({url})"
inline constexpr const char* decoding_error = "error decoding response body";

// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(int status);

// WHATWG application/x-www-form-urlencoded serialisation of one key or value.
std::string form_encode(std::string_view text);
// "?k1=v1&k2=v2", each key and value form-encoded; "" when `pairs` is empty.
std::string form_query(std::span<const std::pair<std::string, std::string>> pairs);

// True when `host` may stand in a URL as a host: a DNS name, a dotted IPv4
// address or a bracketed IPv6 address, and nothing else (no port, no path).
bool is_valid_host(std::string_view host);

struct AcceptAnyCertificate {};
struct FingerprintCheck {
    std::string fingerprint;
};

struct ClientOptions {
    std::chrono::milliseconds timeout{120'000};
    std::variant<AcceptAnyCertificate, FingerprintCheck> certificate = AcceptAnyCertificate{};
    // Signature schemes offered (tls.hpp); null for the provider's own list.
    const char* signature_schemes = nullptr;
};

// A request body streamed from an open file: exactly `length` bytes are read
// from `fd` from its current offset while the request is sent. The caller
// keeps the descriptor open until the send has finished.
struct FileBody {
    int fd = -1;
    std::uint64_t length = 0;
};

inline constexpr std::uint64_t no_body_limit = UINT64_MAX;

struct Request {
    std::string method = "GET";
    std::string url;  // full address, query included (form_query)
    std::vector<std::pair<std::string, std::string>> headers;  // besides Accept
    std::optional<std::string> bearer;  // Authorization: Bearer {token}
    std::optional<std::string> body;  // in-memory body (JSON)
    std::optional<FileBody> file_body;  // or a body streamed from a file
    // The exchange ends once the final status and headers are in, whatever
    // the status: no body is read, and the connection is closed rather than
    // kept for another request (a peer may still be sending that body).
    bool headers_only = false;
    // The most reply body bytes taken; a 2xx reply whose body is larger (by
    // its announced length, or as it arrives) fails with "error decoding
    // response body" (kind body), so that a device's reply costs no more
    // memory than its reader allows.
    std::uint64_t body_limit = no_body_limit;
};

// Where an exchange failed; the text says it for users, the kind for callers.
enum class FailureKind { builder, sending, redirect, body };
struct Failure {
    FailureKind kind;
    std::string text;
};

// Receives the reply body piece by piece, on a pool thread, while the client's
// other exchanges wait: keep it short, and never release the client from it.
// Returning an error stops the transfer; send() then fails with that text
// (kind body).
using BodySink = std::function<Expected<void>(std::span<const char> piece)>;

struct Response {
    int status = 0;
    std::string body;  // the whole body, unless a sink took it
};

class HttpsClient {
public:
    // Builds a client; "builder error" when curl or TLS cannot be set up.
    // Throws std::logic_error when no TLS provider is installed.
    static Expected<std::shared_ptr<HttpsClient>> build(ClientOptions options);

    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    // Sends `request` and waits for the status. With a 2xx status the body is
    // then read whole into Response::body, or handed to `sink` when one is
    // given; with any other status, or for a headers_only request, the body is
    // not read and the transfer ends.
    // The client's total time-out bounds the whole exchange.
    boost::asio::awaitable<std::variant<Response, Failure>> send(Request request,
                                                                 BodySink sink = nullptr);

    class Impl;

private:
    explicit HttpsClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zozide::net
