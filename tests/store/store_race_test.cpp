// forget on one thread racing rewrites on others: the store lock keeps every
// change.
#include <thread>

#include <gtest/gtest.h>

#include "platform/protect.hpp"
#include "store/store.hpp"
#include "store_test_util.hpp"
#include "support/recording_responder.hpp"
#include "support/temp_home.hpp"

namespace zozide::store {
namespace {

using namespace zozide::store::test;

// Four threads each add 12 distinct hosts through rewrite_nodes while the main thread forgets the
// 12 starting hosts. If any read-modify-write were not serialized, an interleaved change would be
// dropped; the final list must hold exactly the 48 new hosts and none of the old.
TEST(StoreRace, ForgetAndRewritesLoseNoChange)
{
    zozide::test::TempHome home;
    constexpr int writers = 4;
    constexpr int per_writer = 12;
    std::vector<Node> start;
    for (int i = 0; i < per_writer; ++i) start.push_back(node("old-" + std::to_string(i), "t", "old", ""));
    ASSERT_TRUE(save(start).ok());

    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([w] {
            for (int i = 0; i < per_writer; ++i) {
                const std::string host = "new-" + std::to_string(w) + "-" + std::to_string(i);
                auto done = rewrite_nodes([&](std::vector<Node>& list) {
                    // Removing any entry with the same host first keeps each host at most once per
                    // list.
                    std::erase_if(list, [&](const Node& n) { return n.host == host; });
                    list.push_back(node(host, "tok-" + host, "new", ""));
                });
                EXPECT_TRUE(done.ok()) << done.error();
                // The test expects readers never to see an empty list while rewrites are running.
                EXPECT_FALSE(load_nodes().empty());
            }
        });
    }
    // Forgets run on the main thread at the same time as the writers.
    for (int i = 0; i < per_writer; ++i) {
        zozide::test::AnswerBox box;
        forget(zozide::test::make_call("forget", {{"host", "old-" + std::to_string(i)}}, box));
        EXPECT_EQ(box.peek()->body, "null");
    }
    for (auto& t : threads) t.join();

    std::set<Fields> expected;
    for (int w = 0; w < writers; ++w)
        for (int i = 0; i < per_writer; ++i) {
            const std::string host = "new-" + std::to_string(w) + "-" + std::to_string(i);
            expected.insert({host, "tok-" + host, "new", ""});
        }
    const auto got = fields(load_nodes());
    // Size is checked separately because converting to a set would hide duplicates.
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_EQ(std::set<Fields>(got.begin(), got.end()), expected);
}

// The key fetched on the pool (as at start-up) while the main thread lists
// and rewrites: the rewrites keep the clear tokens until the key is at hand,
// and the first one after that protects them.
TEST(StoreRace, KeyFetchOnThePoolBesideMainThreadRewrites)
{
    zozide::test::TempHome home;
    zozide::test::write_text(home.nodes_file(),
                             R"({"nodes":[["10.0.0.1","clear-1","A",""],["10.0.0.2","clear-2","B",""]]})");
    const std::vector<Fields> both = {{"10.0.0.1", "clear-1", "A", ""}, {"10.0.0.2", "clear-2", "B", ""}};
    // The key fetch starts on the pool and runs while the loop below reads and rewrites.
    platform::fetch_token_keys_on_pool();
    for (int i = 0; i < 20; ++i) {
        zozide::test::AnswerBox listed, forgot;
        list_nodes(zozide::test::make_call("list_nodes", nlohmann::json::object(), listed));
        forget(zozide::test::make_call("forget", {{"host", "nobody"}}, forgot));
        // Each round both records must still be stored, whether or not the key has arrived yet.
        EXPECT_EQ(load_stored_nodes().size(), 2u);
        EXPECT_EQ(forgot.peek()->body, "null");
    }
    // The direct fetch makes sure the key is at hand before the next rewrite.
    platform::fetch_token_keys();
    zozide::test::AnswerBox forgot;
    forget(zozide::test::make_call("forget", {{"host", "nobody"}}, forgot));
    EXPECT_EQ(forgot.peek()->body, "null");
    // That rewrite must have protected both clear tokens; loading still unprotects them to the
    // same values.
    EXPECT_EQ(zozide::test::read_text(home.nodes_file()).find("clear-"), std::string::npos);
    EXPECT_EQ(fields(load_nodes()), both);
}

}  // namespace
}  // namespace zozide::store
