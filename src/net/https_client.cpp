// The HTTPS client on libcurl's multi interface, driven by the task pool.
//
// How it runs: each client owns one curl multi handle and an Engine that
// drives it with curl_multi_socket_action. curl tells the Engine which sockets
// to watch and when its next time-out is due; the Engine waits for those with
// Asio (a descriptor wait per socket, one steady_timer) on the shared pool and
// calls back into curl when one is ready. Every call into curl, and so every
// curl callback (headers, body pieces to the sink, file reads for uploads, the
// TLS set-up), happens under the Engine's mutex on whichever pool thread ran
// the ready handler; no thread waits per request, and a thousand transfers on
// one client cost a thousand sockets, not threads. A finished transfer's
// result is posted to the executor of the coroutine that awaits it, never run
// inside curl.
//
// The Engine watches duplicates of curl's descriptors, so curl keeps owning
// and closing its own sockets (those of its resolver threads included); a
// duplicate is closed the moment curl stops watching a socket.
//
// Release: ~HttpsClient closes the Engine under its mutex: every transfer in
// flight is removed and answered with a failure, then the multi handle is
// cleaned up, which closes the pooled connections. Asio handlers still queued
// keep the Engine's memory alive and find it closed.
#include "net/https_client.hpp"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/task_pool.hpp"
#include "net/tls.hpp"

namespace zozide::net {

namespace asio = boost::asio;
using Result = std::variant<Response, Failure>;

namespace {

constexpr long max_redirects = 10;

void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init");
    });
}

// The first non-empty of the upper- and lower-case variable.
std::string env_pair(const char* upper, const char* lower)
{
    for (const char* name : {upper, lower}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

// An HTTP token (method, header name).
bool is_token(std::string_view text)
{
    if (text.empty()) return false;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 32 || c >= 127 || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
    }
    return true;
}

// A header value may hold the tab, visible ASCII and bytes from 0x80 up.
bool is_header_value(std::string_view text)
{
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 32 && c != '\t') || c == 127) return false;
    }
    return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// True when `url` parses as an absolute http(s) address whose host passes
// is_valid_host.
bool is_acceptable_url(const std::string& url)
{
    CURLU* u = curl_url();
    if (u == nullptr) return false;
    bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    char* scheme = nullptr;
    char* host = nullptr;
    ok = ok && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
         curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
    ok = ok && (std::strcmp(scheme, "https") == 0 || std::strcmp(scheme, "http") == 0) && is_valid_host(host);
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(u);
    return ok;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

}  // namespace

// One exchange in flight. Owned by the Engine's table from the moment it is
// added to the multi handle until its result is handed on.
struct Transfer {
    CURL* easy = nullptr;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    std::string url;
    std::string body;  // the in-memory request body
    std::optional<FileBody> file;
    off_t file_start = 0;
    off_t file_size = 0;  // the file's size when the send began
    std::uint64_t file_read = 0;  // bytes of the body read so far
    BodySink sink;
    bool headers_only = false;
    std::uint64_t body_limit = no_body_limit;
    std::uint64_t body_taken = 0;  // bytes of the final reply's body taken so far
    Response response;

    int status = 0;  // of the response whose headers are being read
    bool location = false;  // that response names a Location
    bool final_headers = false;  // the final response's headers are complete
    bool stopped_on_status = false;  // non-2xx or headers_only: the body is not read
    std::optional<std::string> sink_error;  // why the body was refused: the sink's text, or over body_limit

    std::function<void(Result)> done;

    ~Transfer()
    {
        if (easy != nullptr) curl_easy_cleanup(easy);
    }
};

// A descriptor curl asked to have watched: a duplicate of curl's own, so that
// closing it here never closes curl's socket.
struct Watched {
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool read_waiting = false;
    bool write_waiting = false;
    bool closed = false;

    explicit Watched(asio::any_io_executor ex) : descriptor(std::move(ex)) {}
};

class Engine : public std::enable_shared_from_this<Engine> {
public:
    Engine(ClientOptions options, asio::any_io_executor ex)
        : options_(std::move(options)), executor_(ex), timer_(ex)
    {
        if (auto* check = std::get_if<FingerprintCheck>(&options_.certificate)) fingerprint_ = check->fingerprint;
        https_proxy_ = env_pair("HTTPS_PROXY", "https_proxy");
        http_proxy_ = env_pair("HTTP_PROXY", "http_proxy");
        const std::string all = env_pair("ALL_PROXY", "all_proxy");
        if (https_proxy_.empty()) https_proxy_ = all;
        if (http_proxy_.empty()) http_proxy_ = all;
        no_proxy_ = env_pair("NO_PROXY", "no_proxy");
    }

    ~Engine()
    {
        if (multi_ != nullptr) curl_multi_cleanup(multi_);
    }

    bool init()
    {
        multi_ = curl_multi_init();
        if (multi_ == nullptr) return false;
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer_change);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        return true;
    }

    // Builds the easy handle of `request`; nullopt when it cannot be built.
    std::unique_ptr<Transfer> prepare(Request request, BodySink sink);

    void start(std::unique_ptr<Transfer> transfer)
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            finish(std::move(transfer), CURLE_ABORTED_BY_CALLBACK);
            return;
        }
        CURL* easy = transfer->easy;
        transfers_.emplace(easy, std::move(transfer));
        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
            auto node = transfers_.extract(easy);
            finish(std::move(node.mapped()), CURLE_FAILED_INIT);
        }
    }

    // Ends every transfer in flight and closes the connections.
    void close()
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        timer_.cancel();
        while (!transfers_.empty()) {
            auto node = transfers_.extract(transfers_.begin());
            curl_multi_remove_handle(multi_, node.key());
            finish(std::move(node.mapped()), CURLE_ABORTED_BY_CALLBACK);
        }
        curl_multi_cleanup(multi_);  // closes the pooled connections; their descriptors are unwatched
        multi_ = nullptr;
        for (auto& [fd, watched] : watched_) {
            watched->closed = true;
            boost::system::error_code ignored;
            watched->descriptor.close(ignored);
        }
        watched_.clear();
    }

private:
    // curl callbacks; curl calls them only from inside a curl call, which is
    // always made under mutex_.
    static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*)
    {
        static_cast<Engine*>(self)->watch(fd, what);
        return 0;
    }

    static int on_timer_change(CURLM*, long timeout_ms, void* self)
    {
        static_cast<Engine*>(self)->set_timer(timeout_ms);
        return 0;
    }

    static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* self)
    {
        auto* engine = static_cast<Engine*>(self);
        auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
        try {
            apply_client_settings(ctx, engine->options_.signature_schemes);
            if (std::holds_alternative<FingerprintCheck>(engine->options_.certificate))
                set_fingerprint_check(ctx, &engine->fingerprint_);
            else
                set_accept_any_certificate(ctx);
        } catch (const std::exception&) {
            return CURLE_SSL_CONNECT_ERROR;
        }
        return CURLE_OK;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* arg);
    static size_t on_body(char* data, size_t size, size_t count, void* arg);
    static size_t on_read(char* buffer, size_t size, size_t count, void* arg);
    static int on_seek(void* arg, curl_off_t offset, int origin);

    void watch(curl_socket_t fd, int what)
    {
        auto it = watched_.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (it != watched_.end()) {
                it->second->closed = true;
                boost::system::error_code ignored;
                it->second->descriptor.close(ignored);
                watched_.erase(it);
            }
            return;
        }
        if (it == watched_.end()) {
            auto watched = std::make_shared<Watched>(executor_);
            const int copy = ::dup(fd);
            boost::system::error_code ec;
            if (copy < 0) return;  // curl's own time-out ends the transfer
            watched->descriptor.assign(copy, ec);
            if (ec) {
                ::close(copy);
                return;
            }
            it = watched_.emplace(fd, std::move(watched)).first;
        }
        it->second->wanted = what;
        arm(fd, it->second);
    }

    void arm(curl_socket_t fd, const std::shared_ptr<Watched>& watched)
    {
        if ((watched->wanted & CURL_POLL_IN) != 0 && !watched->read_waiting) {
            watched->read_waiting = true;
            watched->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                           [self = shared_from_this(), fd, watched](boost::system::error_code ec) {
                                               self->on_ready(fd, watched, CURL_CSELECT_IN, ec);
                                           });
        }
        if ((watched->wanted & CURL_POLL_OUT) != 0 && !watched->write_waiting) {
            watched->write_waiting = true;
            watched->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                           [self = shared_from_this(), fd, watched](boost::system::error_code ec) {
                                               self->on_ready(fd, watched, CURL_CSELECT_OUT, ec);
                                           });
        }
    }

    void on_ready(curl_socket_t fd, const std::shared_ptr<Watched>& watched, int direction,
                  boost::system::error_code ec)
    {
        std::lock_guard lock(mutex_);
        (direction == CURL_CSELECT_IN ? watched->read_waiting : watched->write_waiting) = false;
        if (closed_ || watched->closed || ec == asio::error::operation_aborted) return;
        const int wanted_bit = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
        if ((watched->wanted & wanted_bit) == 0) return;
        int running = 0;
        curl_multi_socket_action(multi_, fd, ec ? CURL_CSELECT_ERR : direction, &running);
        collect();
        if (!closed_ && !watched->closed) arm(fd, watched);
    }

    void set_timer(long timeout_ms)
    {
        if (timeout_ms < 0) {
            timer_.cancel();
            return;
        }
        timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec == asio::error::operation_aborted) return;
            std::lock_guard lock(self->mutex_);
            if (self->closed_) return;
            int running = 0;
            curl_multi_socket_action(self->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
            self->collect();
        });
    }

    // Hands on every transfer that curl reports done.
    void collect()
    {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            const CURLcode code = msg->data.result;
            curl_multi_remove_handle(multi_, easy);
            auto node = transfers_.extract(easy);
            if (!node.empty()) finish(std::move(node.mapped()), code);
        }
    }

    // Turns curl's outcome into the result and posts it to the awaiting coroutine.
    static void finish(std::unique_ptr<Transfer> transfer, CURLcode code)
    {
        Result result = outcome(*transfer, code);
        auto done = std::move(transfer->done);
        transfer.reset();  // the easy handle goes before the result is handed on
        done(std::move(result));
    }

    static Result outcome(Transfer& t, CURLcode code)
    {
        // CURLE_OK without final headers: a 3xx that curl chose not to follow,
        // a final answer like any other non-2xx.
        if (t.stopped_on_status || code == CURLE_OK) {
            t.response.status = t.status;
            return std::move(t.response);
        }
        if (t.sink_error) return Failure{FailureKind::body, *t.sink_error};
        std::string url = t.url;
        long redirects = 0;
        char* effective = nullptr;
        if (t.easy != nullptr && curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects) == CURLE_OK &&
            redirects > 0 && curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
            effective != nullptr)
            url = effective;
        if (code == CURLE_TOO_MANY_REDIRECTS) return Failure{FailureKind::redirect, redirect_error(url)};
        if (t.final_headers) return Failure{FailureKind::body, decoding_error};
        return Failure{FailureKind::sending, sending_error(url)};
    }

    ClientOptions options_;
    std::string fingerprint_;
    std::string https_proxy_, http_proxy_, no_proxy_;
    asio::any_io_executor executor_;

    std::mutex mutex_;  // guards everything below and every call into curl
    CURLM* multi_ = nullptr;
    asio::steady_timer timer_;
    std::map<curl_socket_t, std::shared_ptr<Watched>> watched_;
    std::map<CURL*, std::unique_ptr<Transfer>> transfers_;
    bool closed_ = false;
};

size_t Engine::on_header(char* data, size_t size, size_t count, void* arg)
{
    auto& t = *static_cast<Transfer*>(arg);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        const auto space = line.find(' ');
        t.status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
        t.location = false;
        t.final_headers = false;
        return line.size();
    }
    if (line.size() > 9 && equals_ignoring_case(line.substr(0, 9), "location:") &&
        line.find_first_not_of(" \t\r\n", 9) != std::string_view::npos) {
        t.location = true;
        return line.size();
    }
    if (line == "\r\n" || line == "\n") {
        if (t.status >= 100 && t.status < 200) return line.size();  // an interim response
        if (t.status >= 300 && t.status < 400 && t.location) return line.size();  // curl follows it
        t.final_headers = true;
        if (t.headers_only || t.status < 200 || t.status > 299) {
            t.stopped_on_status = true;
            return 0;  // ends the transfer before the body
        }
        curl_off_t announced = -1;
        if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0 && static_cast<std::uint64_t>(announced) > t.body_limit) {
            t.sink_error = decoding_error;  // refused before any of it is read
            return 0;
        }
    }
    return line.size();
}

size_t Engine::on_body(char* data, size_t size, size_t count, void* arg)
{
    auto& t = *static_cast<Transfer*>(arg);
    const size_t n = size * count;
    if (!t.final_headers) return n;  // the body of a redirect that curl follows
    if (n > t.body_limit - t.body_taken) {
        t.sink_error = decoding_error;
        return 0;
    }
    t.body_taken += n;
    if (t.sink) {
        Expected<void> taken = t.sink(std::span<const char>(data, n));
        if (!taken) {
            t.sink_error = taken.error();
            return 0;
        }
        return n;
    }
    t.response.body.append(data, n);
    return n;
}

size_t Engine::on_read(char* buffer, size_t size, size_t count, void* arg)
{
    auto& t = *static_cast<Transfer*>(arg);
    struct stat st {};
    if (::fstat(t.file->fd, &st) != 0 || st.st_size != t.file_size) return CURL_READFUNC_ABORT;
    const std::uint64_t left = t.file->length - t.file_read;
    if (left == 0) return 0;
    const ssize_t got = ::read(t.file->fd, buffer, static_cast<size_t>(std::min<std::uint64_t>(left, size * count)));
    if (got <= 0) return CURL_READFUNC_ABORT;  // the file ended before the announced length
    t.file_read += static_cast<std::uint64_t>(got);
    return static_cast<size_t>(got);
}

int Engine::on_seek(void* arg, curl_off_t offset, int origin)
{
    auto& t = *static_cast<Transfer*>(arg);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    if (::lseek(t.file->fd, t.file_start + offset, SEEK_SET) < 0) return CURL_SEEKFUNC_FAIL;
    t.file_read = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

std::unique_ptr<Transfer> Engine::prepare(Request request, BodySink sink)
{
    if (!is_acceptable_url(request.url) || !is_token(request.method)) return nullptr;
    if (request.bearer && !is_header_value(*request.bearer)) return nullptr;
    if (request.body && request.file_body) return nullptr;
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name) || !is_header_value(value)) return nullptr;
        if (equals_ignoring_case(name, "content-type")) has_content_type = true;
    }

    auto t = std::make_unique<Transfer>();
    t->url = request.url;
    t->sink = std::move(sink);
    t->headers_only = request.headers_only;
    t->body_limit = request.body_limit;
    if (request.file_body) {
        struct stat st {};
        t->file = *request.file_body;
        t->file_start = ::lseek(t->file->fd, 0, SEEK_CUR);
        if (t->file_start < 0 || ::fstat(t->file->fd, &st) != 0) return nullptr;
        t->file_size = st.st_size;
    }
    t->easy = curl_easy_init();
    if (t->easy == nullptr) return nullptr;
    CURL* e = t->easy;

    // The header list: what the caller gives, then the Authorization, and the
    // removal of curl's own Expect and (unless given) Content-Type.
    curl_slist* list = nullptr;
    auto add = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown != nullptr) list = grown;
        return grown != nullptr;
    };
    bool listed = true;
    for (const auto& [name, value] : request.headers)
        listed = listed && add(value.empty() ? name + ";" : name + ": " + value);
    if (request.bearer) listed = listed && add("Authorization: Bearer " + *request.bearer);
    listed = listed && add("Expect:");
    if (!has_content_type) listed = listed && add("Content-Type:");
    t->headers.reset(list);
    if (!listed) return nullptr;

    const std::string& proxy = request.url.starts_with("https:") ? https_proxy_ : http_proxy_;
    const long timeout_ms = static_cast<long>(options_.timeout.count());
    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK; };
    set(CURLOPT_URL, t->url.c_str());
    set(CURLOPT_PRIVATE, t.get());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    set(CURLOPT_TIMEOUT_MS, timeout_ms);
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, max_redirects);
    set(CURLOPT_SSL_VERIFYPEER, 0L);  // the certificate policy is set in on_ssl_ctx
    set(CURLOPT_SSL_VERIFYHOST, 0L);
    set(CURLOPT_SSL_SESSIONID_CACHE, 0L);  // a resumed session would skip the certificate check
    set(CURLOPT_SSL_CTX_FUNCTION, &Engine::on_ssl_ctx);
    set(CURLOPT_SSL_CTX_DATA, this);
    set(CURLOPT_PROXY, proxy.c_str());  // "" is no proxy; curl's own reading of the environment is off
    set(CURLOPT_NOPROXY, no_proxy_.c_str());
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HTTPHEADER, t->headers.get());
    set(CURLOPT_HEADERFUNCTION, &Engine::on_header);
    set(CURLOPT_HEADERDATA, t.get());
    set(CURLOPT_WRITEFUNCTION, &Engine::on_body);
    set(CURLOPT_WRITEDATA, t.get());
    if (request.headers_only) set(CURLOPT_FORBID_REUSE, 1L);

    const bool has_body = request.body || request.file_body;
    if (request.method == "POST" || has_body) set(CURLOPT_POST, 1L);
    if (request.method == "HEAD") set(CURLOPT_NOBODY, 1L);
    else if (request.method != "GET" && request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.file_body) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.file_body->length));
        set(CURLOPT_READFUNCTION, &Engine::on_read);
        set(CURLOPT_READDATA, t.get());
        set(CURLOPT_SEEKFUNCTION, &Engine::on_seek);
        set(CURLOPT_SEEKDATA, t.get());
    } else if (request.method == "POST" || request.body) {
        t->body = request.body.value_or(std::string());
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
        set(CURLOPT_POSTFIELDS, t->body.c_str());
    }
    if (!ok) return nullptr;
    return t;
}

class HttpsClient::Impl {
public:
    std::shared_ptr<Engine> engine;
};

HttpsClient::HttpsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpsClient::~HttpsClient() { impl_->engine->close(); }

Expected<std::shared_ptr<HttpsClient>> HttpsClient::build(ClientOptions options)
{
    (void)default_provider();  // building a client before the provider is a programming error
    try {
        global_init();
        (void)make_client_ctx(options.signature_schemes);  // the TLS settings are accepted
    } catch (const std::runtime_error&) {
        return make_error(builder_error);
    }
    if (options.timeout.count() <= 0) return make_error(builder_error);
    auto engine = std::make_shared<Engine>(std::move(options), pool_executor());
    if (!engine->init()) return make_error(builder_error);
    auto impl = std::make_unique<Impl>();
    impl->engine = std::move(engine);
    return std::shared_ptr<HttpsClient>(new HttpsClient(std::move(impl)));
}

namespace {

asio::awaitable<Result> send_on(std::shared_ptr<Engine> engine, Request request, BodySink sink)
{
    std::unique_ptr<Transfer> transfer = engine->prepare(std::move(request), std::move(sink));
    if (!transfer) co_return Failure{FailureKind::builder, builder_error};
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
        [&](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            transfer->done = [shared](Result result) {
                auto ex = asio::get_associated_executor(*shared);
                asio::post(ex, [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
            };
            engine->start(std::move(transfer));
        },
        asio::use_awaitable);
}

}  // namespace

// Not a coroutine itself: the Engine is taken when send() is called, so an
// exchange started on the pool after the client was released still finds it
// (closed) instead of a released client.
asio::awaitable<Result> HttpsClient::send(Request request, BodySink sink)
{
    return send_on(impl_->engine, std::move(request), std::move(sink));
}

}  // namespace zozide::net
