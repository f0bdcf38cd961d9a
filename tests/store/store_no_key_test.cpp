// The store when no key can be had (here: the key file is refused): a new
// token is never written in clear, and a clear token the file already holds
// stays as it was, so that forget still works. Its own program, since the key
// is fetched once per process.
#include <gtest/gtest.h>

#include "platform/protect.hpp"
#include "store/store.hpp"
#include "store_test_util.hpp"
#include "support/recording_responder.hpp"
#include "support/temp_home.hpp"

namespace zozide::store {
namespace {

using namespace zozide::store::test;
using zozide::test::read_text;
using zozide::test::write_text;

TEST(StoreWithoutKey, NewTokensRefusedOldClearTokensKept)
{
    zozide::test::TempHome home;
    write_text(home.root() / "elsewhere", std::string(32, 'k'));
    std::filesystem::create_directories(home.key_file().parent_path());
    std::filesystem::create_symlink(home.root() / "elsewhere", home.key_file());
    write_text(home.nodes_file(),
               R"({"nodes":[["10.0.0.1","clear-one","A",""],["10.0.0.2","clear-two","B",""]]})");
    platform::fetch_token_keys();  // as start-up does: the fetch ends without a key

    zozide::test::AnswerBox box;
    forget(zozide::test::make_call("forget", {{"host", "10.0.0.2"}}, box));
    ASSERT_TRUE(box.peek());
    EXPECT_EQ(box.peek()->body, "null");
    const std::string kept = read_text(home.nodes_file());
    EXPECT_EQ(kept, R"({
  "nodes": [
    {
      "host": "10.0.0.1",
      "token": "clear-one",
      "node_name": "A",
      "fingerprint": ""
    }
  ]
})");

    auto added = rewrite_nodes(
        [](std::vector<Node>& list) { list.push_back(node("10.0.0.3", "new-secret", "C", "")); });
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error(), "The device token can't be stored protected: The key file " +
                                 home.key_file().string() + " is refused: it is a symbolic link.");
    EXPECT_EQ(read_text(home.nodes_file()), kept);
}

}  // namespace
}  // namespace zozide::store
