// The route look-up and the whole command inside network namespaces that the
// test makes: addresses, routes and devices of the test's own choosing, and
// nothing of the machine's own networks.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discovery/discover.hpp"
#include "discovery/probe.hpp"
#include "discovery/netns.hpp"
#include "support/fake_device.hpp"
#include "support/temp_home.hpp"

namespace zozide::discovery {
namespace {

using test::Netns;
using test::RunResult;

// Path of the helper program, given by a macro; it runs inside namespaces through `ip netns exec`.
const std::string helper = DISCOVERY_NETNS_RUN;

// Records the reason as a test failure but still returns the null pointer, so callers assert on
// the result.
std::unique_ptr<Netns> make_netns(std::string_view role)
{
    std::string why;
    auto netns = Netns::create(role, &why);
    if (!netns) ADD_FAILURE() << why;
    return netns;
}

// Makes and at once drops a throw-away namespace to find out whether this machine and user can
// create one; if not, the test is skipped rather than failed. As a macro, GTEST_SKIP returns from
// the test body itself.
#define SKIP_WITHOUT_NETNS()                                                                  \
    do {                                                                                      \
        std::string why;                                                                      \
        if (!Netns::create("probe", &why)) GTEST_SKIP() << "network namespace tests skipped: " << why; \
    } while (false)

// Runs the helper's addrs mode inside the namespace and turns its JSON array into strings, keeping
// the helper's order.
std::vector<std::string> addrs_in(const Netns& netns)
{
    const RunResult result = netns.exec({helper, "addrs"});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> list;
    for (const auto& address : nlohmann::json::parse(result.out, nullptr, false)) list.push_back(address);
    return list;
}

// Returns the helper's whole standard output with its trailing newline, such as "ok [...]\n" or
// "fail ...\n".
std::string discover_in(const Netns& netns)
{
    const RunResult result = netns.exec({helper, "discover"});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

TEST(LocalAddressesInNetns, OneAddressPerRouteTargetInTargetOrder)
{
    SKIP_WITHOUT_NETNS();
    const test::TempHome home;  // the programs started inherit it
    // Both veth ends stay in the same namespace; the pair only gives c0 a link that can be up and
    // hold addresses and routes.
    const std::string veth = "link add c0 type veth peer name p0;link set c0 up;link set p0 up";
    struct Case {
        const char* what;
        std::string setup;  // `ip` commands, separated by ";"
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"no route at all", "link set lo up", {}},
        {"only a loopback route", "link set lo up;route add default dev lo", {}},
        {"an address without a gateway", veth + ";addr add 192.168.1.5/24 dev c0", {}},
        {"one address through every target",
         veth + ";addr add 10.0.0.5/24 dev c0;route add default via 10.0.0.1 dev c0",
         {"10.0.0.5"}},
        {"targets in order, each address once",
         veth + ";addr add 10.1.1.5/32 dev c0;addr add 172.16.1.5/32 dev c0;addr add 192.168.1.5/32 dev c0"
                ";route add 192.0.2.1/32 dev c0"
                ";route add 10.0.0.0/8 via 192.0.2.1 dev c0 src 192.168.1.5"
                ";route add 172.16.0.0/12 via 192.0.2.1 dev c0 src 172.16.1.5"
                ";route add 192.168.0.0/16 via 192.0.2.1 dev c0 src 192.168.1.5"
                ";route add default via 192.0.2.1 dev c0 src 10.1.1.5",
         {"192.168.1.5", "172.16.1.5", "10.1.1.5"}},
        {"a link-local address is kept", veth + ";addr add 169.254.7.7/16 dev c0;route add default dev c0",
         {"169.254.7.7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto netns = make_netns("addrs");
        ASSERT_TRUE(netns);
        std::string_view setup = c.setup;
        // Runs one ip command per ";"-separated piece. The last piece has no ";" after it, so find
        // gives npos, the whole rest is used and setup becomes empty.
        while (!setup.empty()) {
            const std::size_t end = setup.find(';');
            netns->ip(setup.substr(0, end));
            setup = end == std::string_view::npos ? std::string_view() : setup.substr(end + 1);
        }
        EXPECT_EQ(addrs_in(*netns), c.expected);
        // Without an address nothing is probed: the command fails at once.
        if (c.expected.empty()) {
            // no_address_error is the text the helper prints after "fail ".
            EXPECT_EQ(discover_in(*netns), std::string("fail ") + no_address_error + "\n");
        }
    }
}

// Fake devices on the device port at addresses inside a test namespace.
class Devices {
public:
    // Each fake device is built on a thread that has entered the given namespace, so the sockets
    // it opens there belong to that namespace. The object itself is kept here until the Devices
    // object goes.
    void add(const Netns& netns, const std::string& address, const std::string& node)
    {
        test::run_in_netns(netns, [&] {
            test::DeviceOptions options;
            options.address = address;
            options.port = device_port;
            auto device = std::make_unique<test::FakeDevice>(std::move(options));
            nlohmann::json body = {{"service", "zolt-bridge"}, {"node", node}};
            test::Reply reply;
            reply.body = body.dump();
            // Each device answers GET /health with the service name and the node it was given.
            device->route("GET", "/health", reply);
            devices_.push_back(std::move(device));
        });
    }

private:
    std::vector<std::unique_ptr<test::FakeDevice>> devices_;
};

std::unique_ptr<test::Lab> make_lab()
{
    std::string why;
    auto lab = test::Lab::create(&why);
    if (!lab) ADD_FAILURE() << why;
    return lab;
}

TEST(DiscoveryInNetns, TwoOwnAddressesInOneNetworkSweepItOnceWithoutThem)
{
    SKIP_WITHOUT_NETNS();
    const test::TempHome home;
    const auto lab = make_lab();
    ASSERT_TRUE(lab);
    // The two own addresses are sources for different routes but lie in the same /24 that the peer
    // is told to answer for. The /32 routes added by own_address keep these two addresses the
    // client's own.
    lab->own_address("192.168.1.5", "192.168.0.0/16");
    lab->own_address("192.168.1.6", "default");
    lab->answer_for("192.168.1.0/24");
    // The first two targets take the default route.
    ASSERT_EQ(addrs_in(lab->client()), (std::vector<std::string>{"192.168.1.6", "192.168.1.5"}));

    Devices devices;
    // For these devices the node equals the host, so each hit shows the address as both host and
    // name.
    for (const char* host : {"192.168.1.1", "192.168.1.7", "192.168.1.254"}) devices.add(lab->peer(), host, host);
    // Devices on the own addresses would be found if they were probed.
    devices.add(lab->client(), "192.168.1.5", "own 5");
    devices.add(lab->client(), "192.168.1.6", "own 6");

    // Only the three peer devices are found, in ascending address order, each once, although two
    // own addresses lie in their network.
    EXPECT_EQ(discover_in(lab->client()),
              "ok "
              R"([{"host":"192.168.1.1","name":"192.168.1.1","already_paired":false},)"
              R"({"host":"192.168.1.7","name":"192.168.1.7","already_paired":false},)"
              R"({"host":"192.168.1.254","name":"192.168.1.254","already_paired":false}])"
              "\n");
}

TEST(DiscoveryInNetns, TwoNetworksAnswerTheLowerNetworkFirst)
{
    SKIP_WITHOUT_NETNS();
    const test::TempHome home;
    test::write_text(home.nodes_file(),
                     R"({"nodes":[{"host":"10.0.0.9","token":"t","node_name":"A","fingerprint":""}]})");
    const auto lab = make_lab();
    ASSERT_TRUE(lab);
    // The 192.168.1.0/24 network comes first in the list, so it is swept and
    // collected first.
    lab->own_address("192.168.1.5", "10.0.0.0/8");
    lab->own_address("10.0.0.5", "default");
    lab->answer_for("192.168.1.0/24");
    lab->answer_for("10.0.0.0/24");
    ASSERT_EQ(addrs_in(lab->client()), (std::vector<std::string>{"192.168.1.5", "10.0.0.5"}));

    Devices devices;
    devices.add(lab->peer(), "192.168.1.7", "B");
    devices.add(lab->peer(), "10.0.0.9", "A");
    devices.add(lab->peer(), "10.0.0.10", "C");

    EXPECT_EQ(discover_in(lab->client()),
              "ok "
              R"([{"host":"10.0.0.9","name":"A","already_paired":true},)"
              R"({"host":"10.0.0.10","name":"C","already_paired":false},)"
              R"({"host":"192.168.1.7","name":"B","already_paired":false}])"
              "\n");
}

}  // namespace
}  // namespace zozide::discovery
