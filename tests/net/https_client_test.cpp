/*
 * Tests the HTTPS client and its helpers against a fake device on local addresses: status phrases,
 * form encoding and host checks first, then whole exchanges. Each exchange test routes replies on
 * a FakeDevice, builds a client, runs send on the pool, and inspects either the Response or the
 * Failure. A Failure's kind names the phase that failed, and its text is fixed. The device also
 * records requests, connections and ClientHellos, so the tests can check what went on the wire for
 * headers, proxies, redirects, body limits, streamed file bodies and certificate fingerprints.
 */
#include "net/https_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "client_fixtures.hpp"

using namespace zozide;
using namespace zozide::net;
using namespace std::chrono_literals;
using test::client;
using test::device_at;
using test::get;
using test::reply;
using test::send;

namespace {

const bool provider_installed = test::install_provider();

// Unwraps a Response and throws with the failure text otherwise, so the test reports why the
// exchange failed.
Response response_of(const std::variant<Response, Failure>& result)
{
    if (const auto* failure = std::get_if<Failure>(&result)) throw std::runtime_error("failed: " + failure->text);
    return std::get<Response>(result);
}

// The reverse of response_of: throws with the status when an answer arrived where a failure was
// expected.
Failure failure_of(const std::variant<Response, Failure>& result)
{
    if (std::holds_alternative<Response>(result))
        throw std::runtime_error("answered " + std::to_string(std::get<Response>(result).status));
    return std::get<Failure>(result);
}

// Scoped environment variable.
struct EnvVar {
    std::string name;
    // The value is set on construction, overwriting any current one, and unset, not restored, in
    // the destructor.
    EnvVar(std::string n, const std::string& value) : name(std::move(n)) { ::setenv(name.c_str(), value.c_str(), 1); }
    ~EnvVar() { ::unsetenv(name.c_str()); }
};

}  // namespace

TEST(StatusText, StandardPhraseOrUnknown)
{
    // Codes without a standard phrase, such as 306 and 599, get the placeholder text in place of a
    // phrase.
    const std::pair<int, const char*> cases[] = {
        {200, "200 OK"},
        {401, "401 Unauthorized"},
        {403, "403 Forbidden"},
        {404, "404 Not Found"},
        {500, "500 Internal Server Error"},
        {507, "507 Insufficient Storage"},
        {418, "418 I'm a teapot"},
        {306, "306 <unknown status code>"},
        {599, "599 <unknown status code>"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

TEST(FormEncode, WhatwgFormSerialiser)
{
    // Letters, digits and *-._ pass through unchanged, a space becomes +, and every other byte,
    // including UTF-8 and NUL, becomes %XX in upper-case hex.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"azAZ09*-._", "azAZ09*-._"},
        {"cat 1.jpg", "cat+1.jpg"},
        {"/home/pi", "%2Fhome%2Fpi"},
        {"+&=%#?~", "%2B%26%3D%25%23%3F%7E"},
        {"\xc3\xa4", "%C3%A4"},
        {std::string("a\0b", 3), "a%00b"},
    };
    for (const auto& [text, encoded] : cases) EXPECT_EQ(form_encode(text), encoded) << text;

    const std::vector<std::pair<std::string, std::string>> pairs = {{"path", "/home/pi"}, {"name", "cat 1.jpg"}};
    // form_query joins key=value pairs with & after a leading ?, and an empty list gives an empty
    // string rather than a lone ?.
    EXPECT_EQ(form_query(pairs), "?path=%2Fhome%2Fpi&name=cat+1.jpg");
    EXPECT_EQ(form_query({}), "");
}

TEST(ValidHost, NamesAndAddressesOnly)
{
    // Accepted: dot-separated labels of letters, digits, hyphen and underscore with an optional
    // trailing dot, four-part IPv4 up to 255, and bracketed IPv6. Rejected: empty hosts, ports,
    // paths, queries, userinfo, spaces, empty labels, unbracketed or zoned IPv6, and non-ASCII.
    const std::pair<const char*, bool> cases[] = {
        {"192.168.1.11", true},
        {"studio.local", true},
        {"Studio.local", true},
        {"localhost", true},
        {"my_device-2.example.", true},
        {"[::1]", true},
        {"[fe80::1:2]", true},
        {"", false},
        {"192.168.1.11:8000", false},
        {"a.example/x#", false},
        {"a.example?x", false},
        {"user@a.example", false},
        {"a b", false},
        {"a..b", false},
        {"::1", false},
        {"[::1]:7900", false},
        {"[fe80::1%eth0]", false},
        {"1.2.3.256", false},
        {"192.168.1", false},
        {"g\xc3\xa4rt.local", false},
    };
    for (const auto& [host, valid] : cases) EXPECT_EQ(is_valid_host(host), valid) << host;
}

TEST(HttpsClient, StatusEndsTheExchangeAndOnly2xxBodiesAreRead)
{
    test::FakeDevice device(device_at("127.0.1.2"));
    struct Case {
        int status;
        bool body_read;
    };
    // Statuses outside 2xx still come back as a Response, not a Failure, but with an empty body,
    // because only a 2xx body is read.
    const Case cases[] = {{200, true}, {201, true}, {299, true}, {304, false}, {403, false}, {404, false},
                          {500, false}, {599, false}};
    auto c = client();
    for (const auto& [status, body_read] : cases) {
        // Each status gets its own path, so a route from an earlier row cannot answer a later one.
        const std::string path = "/s" + std::to_string(status);
        device.route("GET", path, reply(status, "body of " + path));
        const Response& r = response_of(send(*c, get(device.base_url() + path)));
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.body, body_read ? "body of " + path : "") << status;
    }
}

// A device that sends the status and headers and then stalls its body: a
// headers_only exchange answers with the status alone, whatever it is, and
// closes the connection instead of keeping it for the next request.
TEST(HttpsClient, HeadersOnlyEndsAtTheHeadersAndDropsTheConnection)
{
    test::FakeDevice device(device_at("127.0.1.2"));
    auto c = client();
    const int statuses[] = {200, 201, 204, 404, 507};
    for (int status : statuses) {
        // stall_after = 0 sends the status and headers and then holds the body, so the exchange
        // can only end if the client stops at the headers.
        test::Reply stalled = reply(status, std::string(100'000, 'b'));
        stalled.stall_after = 0;
        device.route("POST", "/fs/write", stalled);
        Request upload = get(device.base_url() + "/fs/write");
        upload.method = "POST";
        upload.body = "file";
        upload.headers_only = true;
        const Response& r = response_of(send(*c, upload));
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.body, "");
        // No open connection after each row shows the connection was dropped, not kept for reuse.
        EXPECT_TRUE(device.wait_until([](const test::FakeDevice& d) { return d.open_connections() == 0; }))
            << status;
    }
    // One connection per row confirms that none was reused.
    EXPECT_EQ(device.connections(), std::size(statuses));
}

// The limit holds for the body of the final 2xx reply, whether its length is
// announced or not, and whether it is kept or handed to a sink.
TEST(HttpsClient, BodyOverItsLimitIsABodyFailure)
{
    test::FakeDevice device(device_at("127.0.1.2"));
    constexpr std::uint64_t limit = 1000;
    test::Reply moved = reply(302, std::string(5000, 'r'));
    moved.headers = {{"Location", "/small"}};
    device.route("GET", "/moved", moved);
    device.route("GET", "/small", reply(200, "small"));
    struct Case {
        const char* what;
        int status;
        std::size_t size;
        bool chunked;
        bool sink;
        bool fails;
    };
    // Exactly limit bytes pass and limit + 1 bytes fail, both with Content-Length and chunked. A
    // 404 far over the limit still succeeds because its body is never read.
    const Case cases[] = {
        {"at the limit, announced", 200, limit, false, false, false},
        {"one byte over, announced", 200, limit + 1, false, false, true},
        {"at the limit, in chunks", 200, limit, true, false, false},
        {"one byte over, in chunks", 200, limit + 1, true, false, true},
        {"far over, in chunks, to a sink", 200, 4 << 20, true, true, true},
        {"at the limit, to a sink", 201, limit, true, true, false},
        {"over, but the status ends the exchange", 404, 5000, false, false, false},
    };
    auto c = client();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        test::Reply r = reply(k.status, std::string(k.size, 'b'));
        r.chunked = k.chunked;
        device.route("GET", "/body", r);
        net::Request request = get(device.base_url() + "/body");
        request.body_limit = limit;
        // sunk counts the bytes handed to the sink. It must never exceed the limit, even in the 4
        // MiB row, so bytes past the limit are never passed on.
        std::uint64_t sunk = 0;
        net::BodySink sink = nullptr;
        if (k.sink) {
            sink = [&sunk](std::span<const char> piece) {
                sunk += piece.size();
                return Expected<void>();
            };
        }
        const auto result = send(*c, std::move(request), sink);
        EXPECT_LE(sunk, limit);
        if (k.fails) {
            EXPECT_EQ(failure_of(result).kind, FailureKind::body);
            EXPECT_EQ(failure_of(result).text, "error decoding response body");
            continue;
        }
        EXPECT_EQ(response_of(result).status, k.status);
        if (k.status == 404) EXPECT_TRUE(response_of(result).body.empty());
        else EXPECT_EQ(response_of(result).body.size() + sunk, k.size);
    }
    // A redirect's own body is passed over, not counted.
    net::Request request = get(device.base_url() + "/moved");
    // A limit of 10 is far below the redirect's 5000 bytes but above the 5 of "small", so only the
    // final body is held to it.
    request.body_limit = 10;
    EXPECT_EQ(response_of(send(*c, std::move(request))).body, "small");
}

TEST(HttpsClient, SendsOnlyTheDefaultAndGivenHeaders)
{
    test::FakeDevice device(device_at("127.0.1.2"));
    device.route("POST", "/pair/claim", reply(200, "{}"));
    device.route("GET", "/fs/list", reply(200, "{}"));
    auto c = client();

    Request post = get(device.base_url() + "/pair/claim");
    post.method = "POST";
    post.headers = {{"Content-Type", "application/json"}};
    // This body is 15 bytes long, which is the Content-Length expected below.
    post.body = R"({"code":"1234"})";
    response_of(send(*c, post));

    const std::vector<std::pair<std::string, std::string>> query = {{"path", "/home/pi"}};
    // The query built by form_query must arrive unchanged in the request target.
    Request list = get(device.base_url() + "/fs/list" + form_query(query));
    list.bearer = "tok-1";
    response_of(send(*c, list));

    const auto requests = device.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The Host header carries the port as well as the address.
    const std::string host = "127.0.1.2:" + std::to_string(device.port());
    const auto& p = requests[0];
    EXPECT_EQ(p.method, "POST");
    EXPECT_EQ(p.target, "/pair/claim");
    EXPECT_EQ(p.body, R"({"code":"1234"})");
    EXPECT_EQ(p.header("Host"), host);
    EXPECT_EQ(p.header("Accept"), "*/*");
    EXPECT_EQ(p.header("Content-Type"), "application/json");
    EXPECT_EQ(p.header("Content-Length"), "15");
    EXPECT_EQ(p.headers.size(), 4u);  // nothing else: no User-Agent, Accept-Encoding, Expect

    const auto& l = requests[1];
    EXPECT_EQ(l.method, "GET");
    EXPECT_EQ(l.target, "/fs/list?path=%2Fhome%2Fpi");
    EXPECT_EQ(l.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(l.header("Accept"), "*/*");
    EXPECT_EQ(l.headers.size(), 3u);  // Host, Accept, Authorization
}

TEST(HttpsClient, UnbuildableRequestsFailAsBuilderErrorWithoutSending)
{
    test::FakeDevice device(device_at("127.0.1.2"));
    const std::string base = device.base_url();
    std::vector<Request> cases;
    // Each URL fails to build: two ports, a space in the host, no scheme, a scheme other than
    // https, an empty label, and an empty string.
    for (const std::string url : {"https://192.168.1.11:8000:7900/pair/claim", "https://a b/x", "not a url",
                                  "ftp://127.0.1.2/x", "https://a..b:7900/x", ""})
        cases.push_back(get(url));
    Request bad_bearer = get(base + "/x");
    // CR and LF in the bearer, DEL in a header value and a space in a header name each make the
    // request unbuildable.
    bad_bearer.bearer = "tok\r\nX-Injected: 1";
    cases.push_back(bad_bearer);
    Request bad_value = get(base + "/x");
    bad_value.headers = {{"X-Name", std::string("a\x7f")}};
    cases.push_back(bad_value);
    Request bad_name = get(base + "/x");
    bad_name.headers = {{"X Name", "a"}};
    cases.push_back(bad_name);

    auto c = client();
    for (const auto& request : cases) {
        const Failure& f = failure_of(send(*c, request));
        EXPECT_EQ(f.kind, FailureKind::builder) << request.url;
        EXPECT_EQ(f.text, "builder error");
    }
    // None of these requests opened even a connection.
    EXPECT_EQ(device.connections(), 0u);

    Request tab = get(base + "/x");  // a tab is a header value's own byte
    tab.bearer = "tok\tx";
    // A bearer with a tab is accepted and sent.
    EXPECT_TRUE(std::holds_alternative<Response>(send(*c, tab)));
}

TEST(HttpsClient, FailuresNameTheirPhase)
{
    test::FakeDevice device(device_at("127.0.1.2"));
    test::Reply silent = reply(200);
    silent.never_answer = true;
    test::Reply cut = reply(200, std::string(1000, 'x'));
    cut.cut_after = 10;
    test::Reply stall = reply(200, std::string(1000, 'x'));
    stall.stall_after = 10;
    device.route("GET", "/silent", silent);
    device.route("GET", "/cut", cut);
    device.route("GET", "/stall", stall);

    // A port nobody listens on: open one and close it again.
    std::string refused_url;
    {
        // The device is destroyed at the end of the block, leaving a URL whose port refuses
        // connections.
        test::FakeDevice gone(device_at("127.0.1.2"));
        refused_url = gone.base_url() + "/x?a=1";
    }
    struct Case {
        std::string url;
        FailureKind kind;
        std::string text;
    };
    const std::string base = device.base_url();
    // A refused connection and a reply that never comes are both sending failures that quote the
    // URL as given, query included. A body cut or stalled after 10 bytes is a body failure.
    const Case cases[] = {
        {refused_url, FailureKind::sending, "error sending request for url (" + refused_url + ")"},
        {base + "/silent?q=a+b", FailureKind::sending, "error sending request for url (" + base + "/silent?q=a+b)"},
        {base + "/cut", FailureKind::body, "error decoding response body"},
        {base + "/stall", FailureKind::body, "error decoding response body"},
    };
    // The 1.5 s timeout keeps the silent and stalled rows short.
    auto c = client(1500ms);
    for (const auto& [url, kind, text] : cases) {
        const Failure& f = failure_of(send(*c, get(url)));
        EXPECT_EQ(f.kind, kind) << url;
        EXPECT_EQ(f.text, text);
    }
}

TEST(HttpsClient, SinkTakesTheBodyInPiecesAndCanStopIt)
{
    test::FakeDevice device(device_at("127.0.1.2"));
    // 160 pieces of 64 KiB make 10 MiB. Each piece is one letter, cycling from a to z, so the
    // order can be checked byte by byte.
    constexpr std::size_t piece = 64 * 1024, pieces = 160;  // 10 MiB
    std::size_t made = 0;
    test::Reply big = reply(200);
    big.stream_length = piece * pieces;
    // The generator returns an empty string once all pieces have been produced.
    big.stream = [&made, n = std::size_t(0)]() mutable {
        if (n == pieces) return std::string();
        ++made;
        return std::string(piece, static_cast<char>('a' + n++ % 26));
    };
    device.route("GET", "/fs/read", big);
    auto c = client();

    std::uint64_t total = 0, calls = 0;
    bool in_order = true;
    auto result = send(*c, get(device.base_url() + "/fs/read"), [&](std::span<const char> data) {
        // Byte number total lies in piece total / piece, whose letter is 'a' plus that index mod
        // 26. For example, byte 65536 is in piece 1 and must be 'b'.
        for (char ch : data) in_order = in_order && ch == static_cast<char>('a' + total++ / piece % 26);
        ++calls;
        return Expected<void>();
    });
    EXPECT_EQ(response_of(result).status, 200);
    EXPECT_TRUE(response_of(result).body.empty());
    EXPECT_EQ(total, piece * pieces);
    EXPECT_TRUE(in_order);
    // More than one call shows the body arrives in pieces rather than as one buffer.
    EXPECT_GT(calls, 1u);

    auto stopped = send(*c, get(device.base_url() + "/fs/read"),
                        [](std::span<const char>) -> Expected<void> { return make_error("disk full"); });
    EXPECT_EQ(failure_of(stopped).kind, FailureKind::body);
    EXPECT_EQ(failure_of(stopped).text, "disk full");
}

TEST(HttpsClient, FileBodyIsStreamedWithItsLength)
{
    test::FakeDevice device(device_at("127.0.1.2"));
    device.route("POST", "/fs/write", reply(200));
    char path[] = "/tmp/zozide-upload-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string content(3 * 1024 * 1024 + 17, '\0');
    // Every byte is i*7 mod 251, a pattern with period 251, so a dropped, repeated or shifted
    // block of bytes changes the received body.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    auto c = client();

    struct Case {
        std::uint64_t length;
        bool sent;
    };
    // The announced length is the file's size; a file shorter than announced fails.
    const Case cases[] = {{content.size(), true}, {0, true}, {content.size() + 1, false}};
    // Each row rewinds the descriptor so the body is read from the start of the file.
    for (const auto& [length, sent] : cases) {
        ::lseek(fd, 0, SEEK_SET);
        Request upload = get(device.base_url() + "/fs/write?path=%2Fhome&name=a");
        upload.method = "POST";
        upload.file_body = FileBody{fd, length};
        // For the zero-length row the file is emptied, so an empty body with Content-Length 0 is
        // sent.
        if (length == 0) ::ftruncate(fd, 0);
        const auto before = device.requests().size();
        auto result = send(*c, upload);
        // Announcing one byte more than the file holds fails as sending, and the device records no
        // request.
        if (!sent) {
            EXPECT_EQ(failure_of(result).kind, FailureKind::sending);
            EXPECT_EQ(device.requests().size(), before);
            continue;
        }
        EXPECT_EQ(response_of(result).status, 200);
        const auto request = device.requests().back();
        EXPECT_EQ(request.body.size(), length);
        EXPECT_TRUE(request.body == content.substr(0, length));
        EXPECT_EQ(request.header("Content-Length"), std::to_string(length));
        // A file body is sent with its length only, with no Content-Type, chunked encoding or
        // Expect header.
        EXPECT_FALSE(request.header("Content-Type"));
        EXPECT_FALSE(request.header("Transfer-Encoding"));
        EXPECT_FALSE(request.header("Expect"));
        if (length == 0) {  // the next row needs the content back
            ::lseek(fd, 0, SEEK_SET);
            ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        }
    }
    ::close(fd);
    ::unlink(path);
}

TEST(HttpsClient, RedirectsKeepAuthorizationOnlyOnTheSameHostAndPort)
{
    test::FakeDevice first(device_at("127.0.1.2"));
    test::FakeDevice other_port(device_at("127.0.1.2"));
    test::FakeDevice other_host(device_at("127.0.1.3"));
    for (auto* d : {&first, &other_port, &other_host}) d->route("GET", "/end", reply(200, "end"));
    struct Case {
        test::FakeDevice* target;
        bool keeps;
    };
    // Every redirect starts at first, and only the target named in Location changes from row to
    // row.
    const Case cases[] = {{&first, true}, {&other_port, false}, {&other_host, false}};
    auto c = client();
    for (const auto& [target, keeps] : cases) {
        test::Reply moved = reply(302);
        moved.headers = {{"Location", target->base_url() + "/end"}};
        // Re-routing /start on each row points the redirect at that row's target.
        first.route("GET", "/start", moved);
        Request request = get(first.base_url() + "/start");
        request.bearer = "secret";
        EXPECT_EQ(response_of(send(*c, request)).body, "end");
        const auto end = target->requests().back();
        EXPECT_EQ(end.path(), "/end");
        // Authorization reaches the end of the redirect only when the target shares both host and
        // port with the start.
        EXPECT_EQ(end.header("Authorization").has_value(), keeps) << target->base_url();
    }
}

TEST(HttpsClient, TenRedirectsAreFollowedAndTheEleventhFails)
{
    test::FakeDevice device(device_at("127.0.1.2"));
    // Paths /r0 to /r11 each redirect to the next, and /r10 is then replaced with a 200, so
    // reaching it takes exactly ten redirects.
    for (int i = 0; i <= 11; ++i) {
        test::Reply moved = reply(307);
        moved.headers = {{"Location", "/r" + std::to_string(i + 1)}};
        device.route("GET", "/r" + std::to_string(i), moved);
    }
    device.route("GET", "/r10", reply(200, "ten"));
    auto c = client();
    EXPECT_EQ(response_of(send(*c, get(device.base_url() + "/r0"))).body, "ten");

    // Turning /r10 back into a redirect adds an eleventh hop, and the failure names the URL whose
    // redirect went over the cap.
    device.route("GET", "/r10", [] {
        test::Reply moved = reply(302);
        moved.headers = {{"Location", "/r11"}};
        return moved;
    }());
    const Failure& f = failure_of(send(*c, get(device.base_url() + "/r0")));
    EXPECT_EQ(f.kind, FailureKind::redirect);
    EXPECT_EQ(f.text, "error following redirect for url (" + device.base_url() + "/r10)");
}

TEST(HttpsClient, ProxiesComeFromTheEnvironment)
{
    test::FakeDevice device(device_at("127.0.1.2"));
    device.route("GET", "/health", reply(200, "ok"));
    test::ConnectProxy proxy("127.0.1.4");
    const std::string target = "127.0.1.2:" + std::to_string(device.port());
    struct Case {
        std::vector<std::pair<std::string, std::string>> env;
        bool proxied;
    };
    // HTTPS_PROXY and ALL_PROXY are honoured in upper or lower case. HTTP_PROXY is ignored for
    // https URLs, and NO_PROXY naming the device's host bypasses the proxy.
    const Case cases[] = {
        {{{"HTTPS_PROXY", proxy.url()}}, true},
        {{{"https_proxy", proxy.url()}}, true},
        {{{"ALL_PROXY", proxy.url()}}, true},
        {{{"all_proxy", proxy.url()}}, true},
        {{{"HTTP_PROXY", proxy.url()}}, false},  // for http: addresses only
        {{{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "127.0.1.2"}}, false},
        {{{"https_proxy", proxy.url()}, {"no_proxy", "127.0.1.2"}}, false},
        {{}, false},
    };
    for (const auto& [env, proxied] : cases) {
        std::vector<std::unique_ptr<EnvVar>> set;
        for (const auto& [name, value] : env) set.push_back(std::make_unique<EnvVar>(name, value));
        // Counting before each row means only this row's tunnels are checked.
        const auto before = proxy.targets().size();
        auto c = client();  // the environment is read when the client is built
        EXPECT_EQ(response_of(send(*c, get(device.base_url() + "/health"))).body, "ok");
        const auto targets = proxy.targets();
        // The proxy records one tunnel target per proxied exchange, so the count grows by one only
        // when the request went through it.
        ASSERT_EQ(targets.size(), before + (proxied ? 1 : 0)) << (env.empty() ? "" : env[0].first);
        if (proxied) {
            // The tunnel target is the device's address and port.
            EXPECT_EQ(targets.back(), target);
        }
    }
}

TEST(HttpsClient, ClientHelloOffersTheProviderSettingsInOrder)
{
    test::FakeDevice device(device_at("127.0.1.2"));
    device.route("GET", "/health", reply(200));
    // The suites and groups must be offered in exactly this order, whatever signature schemes the
    // client was built with.
    const std::vector<std::uint16_t> suites = {0x1302, 0x1301, 0x1303, 0xc02c, 0xc02b,
                                               0xcca9, 0xc030, 0xc02f, 0xcca8};
    const std::vector<std::uint16_t> groups = {0x001d, 0x0017, 0x0018};  // x25519, secp256r1, secp384r1
    struct Case {
        const char* schemes;
        std::vector<std::uint16_t> offered;
    };
    // nullptr keeps the default scheme list, and pairing_signature_schemes replaces it with a
    // longer one in its own order.
    const Case cases[] = {
        {nullptr, {0x0503, 0x0403, 0x0603, 0x0807, 0x0806, 0x0805, 0x0804, 0x0601, 0x0501, 0x0401}},
        {pairing_signature_schemes,
         {0x0201, 0x0203, 0x0401, 0x0403, 0x0501, 0x0503, 0x0601, 0x0603, 0x0804, 0x0805, 0x0806, 0x0807,
          0x0808}},
    };
    for (const auto& [schemes, offered] : cases) {
        auto c = client(20s, schemes);
        response_of(send(*c, get(device.base_url() + "/health")));
        const test::ClientHello hello = device.hellos().back();
        std::vector<std::uint16_t> offered_suites;
        for (auto s : hello.cipher_suites)
            if (s != 0x00ff) offered_suites.push_back(s);  // the renegotiation SCSV
        EXPECT_EQ(offered_suites, suites);
        EXPECT_EQ(hello.groups, groups);
        EXPECT_EQ(hello.signature_schemes, offered);
        EXPECT_EQ(hello.alpn, std::vector<std::string>{"http/1.1"});
        EXPECT_EQ(hello.versions, (std::vector<std::uint16_t>{0x0304, 0x0303}));
        EXPECT_EQ(hello.server_name, "");  // no SNI for an address
    }
}

TEST(HttpsClient, FingerprintCheckRefusesBeforeAnyRequestByte)
{
    test::FakeDevice device(device_at("127.0.1.2"));
    device.route("GET", "/fs/list", reply(200, "{}"));
    std::string spaced_upper;
    const std::string fp = device.certificate().fingerprint;
    // Rewrites the fingerprint in upper case, with byte pairs separated alternately by ':' and '
    // ', to show that case and separators are ignored. For example, ab12cd34 becomes AB:12 CD:34.
    for (std::size_t i = 0; i < fp.size(); i += 2) {
        if (i > 0) spaced_upper += i % 4 == 0 ? " " : ":";
        spaced_upper += static_cast<char>(std::toupper(fp[i]));
        spaced_upper += static_cast<char>(std::toupper(fp[i + 1]));
    }
    std::string other = fp;
    // Changing only the first digit gives a fingerprint that is one digit off.
    other[0] = other[0] == '0' ? '1' : '0';
    struct Case {
        std::string fingerprint;
        bool accepted;
    };
    // An empty fingerprint and one with an extra byte are refused as well.
    const Case cases[] = {{fp, true}, {spaced_upper, true}, {other, false}, {"", false}, {fp + "00", false}};
    for (const auto& [fingerprint, accepted] : cases) {
        ClientOptions options;
        options.certificate = FingerprintCheck{fingerprint};
        // A fresh client for each row, so no kept connection can skip the check.
        auto c = HttpsClient::build(options);
        ASSERT_TRUE(c);
        // Counts taken before the send let each row check only its own hello and request.
        const auto requests_before = device.requests().size();
        const auto hellos_before = device.hellos().size();
        const std::string url = device.base_url() + "/fs/list";
        auto result = send(**c, get(url));
        // A handshake is attempted every time, but a mismatch fails before any request reaches the
        // device.
        EXPECT_EQ(device.hellos().size(), hellos_before + 1);
        if (accepted) {
            EXPECT_EQ(response_of(result).status, 200) << fingerprint;
            continue;
        }
        EXPECT_EQ(failure_of(result).kind, FailureKind::sending) << fingerprint;
        EXPECT_EQ(failure_of(result).text, "error sending request for url (" + url + ")");
        EXPECT_EQ(device.requests().size(), requests_before);
    }
}

TEST(HttpsClient, ConnectionsCloseWhenTheClientIsReleased)
{
    test::FakeDevice device(device_at("127.0.1.2"));
    device.route("GET", "/health", reply(200));
    auto c = client();
    response_of(send(*c, get(device.base_url() + "/health")));
    response_of(send(*c, get(device.base_url() + "/health")));
    EXPECT_EQ(device.connections(), 1u);  // kept open and reused
    EXPECT_EQ(device.open_connections(), 1u);
    // Releasing the client must close its kept connection.
    c.reset();
    EXPECT_TRUE(device.wait_until([](const test::FakeDevice& d) { return d.open_connections() == 0; }));
}
