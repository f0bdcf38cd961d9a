// The route look-up and the whole command inside network namespaces that the
// test makes: addresses, routes and devices of the test's own choosing, and
// nothing of the machine's own networks.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discovery/discover.hpp"
#include "discovery/netns.hpp"
#include "support/temp_home.hpp"

namespace zozide::discovery {
namespace {

using test::Netns;
using test::RunResult;

const std::string helper = DISCOVERY_NETNS_RUN;

std::unique_ptr<Netns> make_netns(std::string_view role)
{
    std::string why;
    auto netns = Netns::create(role, &why);
    if (!netns) ADD_FAILURE() << why;
    return netns;
}

#define SKIP_WITHOUT_NETNS()                                                                  \
    do {                                                                                      \
        std::string why;                                                                      \
        if (!Netns::create("probe", &why)) GTEST_SKIP() << "network namespace tests skipped: " << why; \
    } while (false)

std::vector<std::string> addrs_in(const Netns& netns)
{
    const RunResult result = netns.exec({helper, "addrs"});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> list;
    for (const auto& address : nlohmann::json::parse(result.out, nullptr, false)) list.push_back(address);
    return list;
}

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
        while (!setup.empty()) {
            const std::size_t end = setup.find(';');
            netns->ip(setup.substr(0, end));
            setup = end == std::string_view::npos ? std::string_view() : setup.substr(end + 1);
        }
        EXPECT_EQ(addrs_in(*netns), c.expected);
        // Without an address nothing is probed: the command fails at once.
        if (c.expected.empty()) {
            EXPECT_EQ(discover_in(*netns), std::string("fail ") + no_address_error + "\n");
        }
    }
}

}  // namespace
}  // namespace zozide::discovery
