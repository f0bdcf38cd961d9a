// Many exchanges at once on one client, and a client released while its
// exchanges are in flight.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "client_fixtures.hpp"

using namespace zozide;
using namespace zozide::net;
using namespace std::chrono_literals;

namespace {
// A namespace-scope initializer, so the provider is installed before any test body runs.
const bool provider_installed = test::install_provider();
}

TEST(HttpsClientLoad, AThousandExchangesAtOnceOnOneClient)
{
    std::vector<std::unique_ptr<test::FakeDevice>> devices;
    // Four devices on distinct addresses, each answering /health with its own address, so every
    // reply can be matched to the device that sent it.
    for (const char* address : {"127.0.1.2", "127.0.1.3", "127.0.1.4", "127.0.1.5"}) {
        devices.push_back(std::make_unique<test::FakeDevice>(test::device_at(address)));
        devices.back()->route("GET", "/health", test::reply(200, address));
    }
    auto client = test::client(120s);
    constexpr int count = 1000;
    std::vector<std::future<std::variant<Response, Failure>>> results;
    for (int i = 0; i < count; ++i) {
        // Requests go round-robin over the devices, and all are spawned before any is awaited, so
        // the thousand exchanges are in flight together on one client.
        const auto& device = *devices[i % devices.size()];
        results.push_back(boost::asio::co_spawn(pool_executor(), client->send(test::get(device.base_url() + "/health")),
                                                boost::asio::use_future));
    }
    for (int i = 0; i < count; ++i) {
        // A future that is not ready after the long wait fails the test instead of hanging it.
        ASSERT_EQ(results[i].wait_for(300s), std::future_status::ready);
        auto result = results[i].get();
        ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Failure>(result).text;
        EXPECT_EQ(std::get<Response>(result).body, devices[i % devices.size()]->address());
    }
}

TEST(HttpsClientLoad, ReleaseWithExchangesInFlightAnswersEachAndClosesConnections)
{
    test::FakeDevice device(test::device_at("127.0.1.2"));
    test::Reply silent = test::reply(200);
    silent.never_answer = true;
    device.route("GET", "/silent", silent);
    auto client = test::client(120s);
    constexpr std::size_t count = 50;
    std::vector<std::future<std::variant<Response, Failure>>> results;
    for (std::size_t i = 0; i < count; ++i)
        results.push_back(boost::asio::co_spawn(pool_executor(), client->send(test::get(device.base_url() + "/silent")),
                                                boost::asio::use_future));
    // Waiting until the device has seen all fifty requests makes sure every exchange is in flight
    // when the client goes away.
    ASSERT_TRUE(device.wait_for_requests(count));
    // Dropping the last reference to the client must still finish each pending send, as a sending
    // failure, and close every connection to the device.
    client.reset();
    for (auto& result : results) {
        ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
        auto value = result.get();
        ASSERT_TRUE(std::holds_alternative<Failure>(value));
        EXPECT_EQ(std::get<Failure>(value).kind, FailureKind::sending);
    }
    EXPECT_TRUE(device.wait_until([](const test::FakeDevice& d) { return d.open_connections() == 0; }));
}
