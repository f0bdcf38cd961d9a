// The pure parts of a discovery call: the sort key, the order of the
// answer, the addresses a sweep probes and the answer's exact text.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/discover.hpp"
#include "discovery/sort_key.hpp"

namespace zozide::discovery {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::make_address_v4;

// Each text is split at dots into at most four parts, and missing parts count as 0. A part that is
// not wholly a number in range also counts as 0: "70000" and "65536" give 0 while "65535" is kept,
// so a part holds at most 65535. "+7" gives 7, but "+", "-1", "++2" and "1a" give 0. A fifth part,
// as in "1.2.3.4.5", is ignored.
TEST(IpSortKey, ReadsFourPartsByTheParsingRules)
{
    struct Case {
        const char* text;
        SortKey key;
    };
    const Case cases[] = {
        {"192.168.1.10", {192, 168, 1, 10}},
        {"1..3.4", {1, 0, 3, 4}},
        {"+7.8.9.10", {7, 8, 9, 10}},
        {"70000.1.1.1", {0, 1, 1, 1}},
        {"1.2.3.4.5", {1, 2, 3, 4}},
        {"zolt-device", {0, 0, 0, 0}},
        {"65535.65536.007.1", {65535, 0, 7, 1}},
        {"+.-1.++2.1a", {0, 0, 0, 0}},
        {"-.+.3", {0, 0, 3, 0}},
        {"12", {12, 0, 0, 0}},
        {"", {0, 0, 0, 0}},
        {"99999999999999999999.2", {0, 2, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(ip_sort_key(c.text), c.key) << c.text;
}

TEST(SortByAddress, OrdersNumericallyAndKeepsTiesInCollectedOrder)
{
    std::vector<FoundDevice> found = {
        {"192.168.1.10", "ten"},  {"192.168.2.1", "two-one"}, {"192.168.1.9", "nine"},
        {"10.0.0.200", "ten-net"}, {"1.2.3.4.5", "first tie"}, {"1.2.3.4", "second tie"},
    };
    sort_by_address(found);
    std::vector<std::string> names;
    for (const FoundDevice& device : found) names.push_back(device.name);
    EXPECT_EQ(names, (std::vector<std::string>{"first tie", "second tie", "ten-net", "nine", "ten", "two-one"}));
}

// make_address_v4 throws on malformed text, so only well-formed dotted quads belong in these
// lists.
std::vector<address_v4> addresses(std::initializer_list<const char*> texts)
{
    std::vector<address_v4> list;
    for (const char* text : texts) list.push_back(make_address_v4(text));
    return list;
}

// One own address gives the addresses .1 to .254 of its /24 without itself: 254 - 1 = 253.
TEST(SweepAddresses, EachNetworkOnceWithoutOwnAddresses)
{
    const auto one = sweep_addresses(addresses({"192.168.1.5"}));
    ASSERT_EQ(one.size(), 253u);
    EXPECT_EQ(one.front(), make_address_v4("192.168.1.1"));
    EXPECT_EQ(one.back(), make_address_v4("192.168.1.254"));
    EXPECT_EQ(std::count(one.begin(), one.end(), make_address_v4("192.168.1.5")), 0);

    const auto same_net = sweep_addresses(addresses({"192.168.1.5", "192.168.1.6"}));
    EXPECT_EQ(same_net.size(), 252u);
    EXPECT_EQ(std::count(same_net.begin(), same_net.end(), make_address_v4("192.168.1.6")), 0);

    // Networks in the order of the own addresses; an own address in another
    // network is skipped there too.
    const auto two_nets = sweep_addresses(addresses({"192.168.1.5", "10.0.0.5", "192.168.1.77"}));
    // Both 192.168.1 addresses are skipped in a single pass over that network (254 - 2 = 252), and
    // 10.0.0 gives 253. So index 252 is the first address of the second network, and the total
    // proves 192.168.1 is swept only once.
    ASSERT_EQ(two_nets.size(), 252u + 253u);
    EXPECT_EQ(two_nets[0], make_address_v4("192.168.1.1"));
    EXPECT_EQ(two_nets[252], make_address_v4("10.0.0.1"));

    // 0 and 255 as last octet of an own address: the whole range .1 to .254.
    EXPECT_EQ(sweep_addresses(addresses({"100.64.1.0"})).size(), 254u);
    EXPECT_EQ(sweep_addresses(addresses({"169.254.3.255"})).size(), 254u);
}

TEST(DiscoveredJson, CompactKeysInOrderAndPairedByteForByte)
{
    // With no devices found, the answer is an empty array, not null.
    EXPECT_EQ(to_compact_json(discovered_json({}, {})), "[]");

    // The name checks escaping: the quote and backslash are escaped, while "/" and the non-ASCII
    // letters are written as they are.
    const std::vector<FoundDevice> found = {
        {"192.168.1.10", "Desk \"A\"\\ / Küche"},
        {"192.168.1.11", "192.168.1.11"},
    };
    EXPECT_EQ(to_compact_json(discovered_json(found, {"192.168.1.10"})),
              R"([{"host":"192.168.1.10","name":"Desk \"A\"\\ / Küche","already_paired":true},)"
              R"({"host":"192.168.1.11","name":"192.168.1.11","already_paired":false}])");

    // Stored hosts that name 192.168.1.10 differently do not mark it.
    const std::vector<FoundDevice> ten = {{"192.168.1.10", "d"}};
    // Each stored text differs from the found host by a leading zero, a space, a port, a hostname
    // or a shorter address, so already_paired is set only on an exact byte match.
    for (const char* stored : {"192.168.1.010", " 192.168.1.10", "192.168.1.10 ", "192.168.1.10:7900",
                               "desk.local", "192.168.1.1"}) {
        EXPECT_EQ(to_compact_json(discovered_json(ten, {stored})),
                  R"([{"host":"192.168.1.10","name":"d","already_paired":false}])")
            << stored;
    }
}

}  // namespace
}  // namespace zozide::discovery
