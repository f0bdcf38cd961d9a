// The health probe and the whole command against fake devices on loopback:
// 127.0.3.x on the device port (LOCK device_127_0_3), the sweep entered
// through its seam with the own address 127.0.3.1 so that every probe stays
// on 127.0.3.x.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/discover.hpp"
#include "discovery/probe.hpp"
#include "net/tls.hpp"
#include "support/fake_device.hpp"
#include "support/json_bodies.hpp"
#include "support/run_on_pool.hpp"
#include "support/temp_home.hpp"

namespace zozide::discovery {
namespace {

using boost::asio::ip::make_address_v4;
using test::Reply;

// Every TLS client needs the process-wide provider first.
[[maybe_unused]] const bool provider_installed = net::install_default_provider(net::builtin_provider());

// A build failure throws with the builder's error text, so the test stops at once.
std::shared_ptr<net::HttpsClient> discovery_client()
{
    auto built = net::HttpsClient::build(discovery_client_options());
    if (!built) throw std::runtime_error(built.error());
    return *built;
}

// The default certificate is made anew on each call, since a default argument is evaluated per
// call.
test::DeviceOptions device_at(const std::string& address, test::TestCert cert = test::make_test_cert())
{
    test::DeviceOptions options;
    options.address = address;
    options.port = device_port;
    options.cert = std::move(cert);
    return options;
}

// Each reply is labelled as JSON by its content type unless a case overrides the headers; status
// defaults to 200.
Reply health(std::string body, int status = 200)
{
    Reply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = std::move(body);
    return reply;
}

// Sets the delay of the fake device's reply, which the time-limit cases use.
Reply delayed(Reply reply, std::chrono::milliseconds delay)
{
    reply.delay = delay;
    return reply;
}

TEST(HealthProbe, JudgesTheReplyOfHealth)
{
    // These members are reused below to build bodies of exact sizes and nesting depths.
    const std::string good_members = R"("service":"zolt-bridge","node":"Desk")";
    const std::string good = "{" + good_members + "}";
    Reply plain_text = health(good);
    plain_text.headers = {{"Content-Type", "text/plain"}};
    struct Case {
        const char* what;
        Reply reply;
        std::optional<std::string> name;  // nothing: no hit
    };
    // In these cases 200 and 201 count, while 404 and 500 do not even with a good body. "service"
    // must be exactly the string "zolt-bridge". A missing, empty or non-string node falls back to
    // the host address, and a node's spaces are kept. The body and nesting limits are tested one
    // step on each side, and the delay cases bracket the probe's time limit.
    const std::vector<Case> cases = {
        {"200", health(good), "Desk"},
        {"201", health(good, 201), "Desk"},
        {"404 with a good body", health(good, 404), std::nullopt},
        {"500 with a good body", health(good, 500), std::nullopt},
        {"service in another case", health(R"({"service":"Zolt-Bridge","node":"Desk"})"), std::nullopt},
        {"service with spaces", health(R"({"service":" zolt-bridge ","node":"Desk"})"), std::nullopt},
        {"service missing", health(R"({"node":"Desk"})"), std::nullopt},
        {"service not a string", health(R"({"service":["zolt-bridge"],"node":"Desk"})"), std::nullopt},
        {"no node", health(R"({"service":"zolt-bridge","version":"2"})"), "127.0.3.10"},
        {"empty node", health(R"({"service":"zolt-bridge","node":""})"), "127.0.3.10"},
        {"number as node", health(R"({"service":"zolt-bridge","node":42})"), "127.0.3.10"},
        {"node with spaces kept", health(R"({"service":"zolt-bridge","node":"  Desk 2 "})"), "  Desk 2 "},
        {"body that is no JSON", health("<html>zolt-bridge</html>"), std::nullopt},
        {"JSON that is no object", health(R"(["zolt-bridge"])"), std::nullopt},
        {"JSON whatever the content type", plain_text, "Desk"},
        {"a body of the limit", health(test::padded_object(good_members, health_body_limit)), "Desk"},
        {"a body one byte over the limit", health(test::padded_object(good_members, health_body_limit + 1)),
         std::nullopt},
        {"nested to the limit",
         health("{" + good_members + R"(,"x":)" + test::nested(255, test::Nesting::arrays) + "}"), "Desk"},
        {"nested one level past the limit",
         health("{" + good_members + R"(,"x":)" + test::nested(256, test::Nesting::objects) + "}"), std::nullopt},
        {"nested 100,000 levels", health(test::nested(100'000, test::Nesting::arrays)), std::nullopt},
        {"answers after 1 s, past the connect limit", delayed(health(good), std::chrono::milliseconds(1000)),
         "Desk"},
        {"slower than 1.2 s", delayed(health(good), std::chrono::milliseconds(1500)), std::nullopt},
    };
    auto client = discovery_client();
    // Each case gets a new device and checks that exactly one request, for /health, reached it;
    // this holds for the rejected and slow cases too.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::FakeDevice device(device_at("127.0.3.10"));
        device.route("GET", "/health", c.reply);
        const auto found = test::run_on_pool(probe_device(client, make_address_v4("127.0.3.10")));
        ASSERT_EQ(found.has_value(), c.name.has_value());
        if (found) {
            EXPECT_EQ(found->host, "127.0.3.10");
            EXPECT_EQ(found->name, *c.name);
        }
        ASSERT_EQ(device.requests().size(), 1u);
        EXPECT_EQ(device.requests()[0].target, "/health");
    }
}

TEST(HealthProbe, AcceptsAnyCertificateAndFollowsRedirects)
{
    const std::string good = R"({"service":"zolt-bridge","node":"Desk"})";
    auto client = discovery_client();
    struct Case {
        const char* what;
        test::TestCert cert;
    };
    // The certificates are self-signed, expired, or issued for another name with an RSA key, and
    // each must still lead to a hit.
    const Case cases[] = {
        {"self-signed", test::make_test_cert()},
        {"expired", test::make_test_cert(test::KeyKind::ec_p256, true)},
        {"issued for another name, RSA", test::make_test_cert(test::KeyKind::rsa_2048, false, "other.example")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::FakeDevice device(device_at("127.0.3.11", c.cert));
        device.route("GET", "/health", health(good));
        const auto found = test::run_on_pool(probe_device(client, make_address_v4("127.0.3.11")));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->name, "Desk");
    }

    // The reply at the end of a redirect chain is the one judged.
    test::FakeDevice device(device_at("127.0.3.12"));
    // A 302 with a relative Location; only the final reply is judged, so the name comes from
    // /status/health.
    Reply moved;
    moved.status = 302;
    moved.headers = {{"Location", "/status/health"}};
    device.route("GET", "/health", moved);
    device.route("GET", "/status/health", health(R"({"service":"zolt-bridge","node":"Moved"})"));
    const auto found = test::run_on_pool(probe_device(client, make_address_v4("127.0.3.12")));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "Moved");
}

TEST(HealthProbe, SilentWhereNothingSpeaksHttps)
{
    auto client = discovery_client();
    // Nothing listening: refused, and no request is made.
    EXPECT_FALSE(test::run_on_pool(probe_device(client, make_address_v4("127.0.3.13"))));

    // Something that accepts TCP but speaks no TLS.
    boost::asio::io_context io;
    // The acceptor is never asked to accept, but the kernel still completes TCP handshakes into
    // its backlog. The probe therefore connects, gets no TLS reply, and must come back empty by
    // itself.
    boost::asio::ip::tcp::acceptor plain(io, {make_address_v4("127.0.3.13"), device_port});
    EXPECT_FALSE(test::run_on_pool(probe_device(client, make_address_v4("127.0.3.13"))));
}

// The command through its seam, on the device port, waited for on this thread.
TaskAnswer discover_on_loopback(std::vector<boost::asio::ip::address_v4> own)
{
    // own is handed to the coroutine as a parameter, so it is kept in the coroutine's frame for as
    // long as discover_on runs.
    auto answer = test::run_on_pool([](auto own) -> boost::asio::awaitable<std::optional<TaskAnswer>> {
        co_return co_await discover_on(std::move(own), device_port);
    }(std::move(own)));
    return std::move(*answer);
}

// The sweep covers all of 127.0.9.0/24, a block that no other test uses, so
// that tests running at the same time neither take its devices' addresses nor
// turn up among its hits.
TEST(DiscoverOnLoopback, AnswersHitsInAddressOrderMarkedAgainstStoredHosts)
{
    const test::TempHome home;
    test::write_text(home.nodes_file(), R"({"nodes":[)"
                                        R"({"host":"127.0.9.10","token":"t","node_name":"a","fingerprint":""},)"
                                        R"({"host":"127.0.9.009","token":"t","node_name":"b","fingerprint":""},)"
                                        R"({"host":"127.0.9.11 ","token":"t","node_name":"c","fingerprint":""}]})");
    const std::string good = R"({"service":"zolt-bridge","node":"Nine"})";
    test::FakeDevice nine(device_at("127.0.9.9"));
    nine.route("GET", "/health", health(good));
    test::FakeDevice ten(device_at("127.0.9.10"));
    // No node here, so this hit is named after its host.
    ten.route("GET", "/health", health(R"({"service":"zolt-bridge"})"));
    test::FakeDevice eleven(device_at("127.0.9.11"));
    // The quotes in this node come back escaped in the JSON answer.
    eleven.route("GET", "/health", health(R"({"service":"zolt-bridge","node":"Eleven \"x\""})"));
    test::FakeDevice other(device_at("127.0.9.12"));
    // A device with another service gets one probe (checked below) but is not listed as a hit.
    other.route("GET", "/health", health(R"({"service":"other","node":"Other"})"));
    // A device on the own address is never probed.
    test::FakeDevice own(device_at("127.0.9.1"));
    own.route("GET", "/health", health(good));

    const TaskAnswer answer = discover_on_loopback({make_address_v4("127.0.9.1")});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(to_compact_json(*answer),
              R"([{"host":"127.0.9.9","name":"Nine","already_paired":false},)"
              R"({"host":"127.0.9.10","name":"127.0.9.10","already_paired":true},)"
              R"({"host":"127.0.9.11","name":"Eleven \"x\"","already_paired":false}])");
    EXPECT_EQ(own.connections(), 0u);
    EXPECT_EQ(other.requests().size(), 1u);
}

TEST(DiscoverOnLoopback, NoOwnAddressFailsWithoutProbing)
{
    // With no own address the command fails with no_address_error before any probe is made.
    const TaskAnswer answer = discover_on_loopback({});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), no_address_error);
}

}  // namespace
}  // namespace zozide::discovery
