// The store's operations and its two commands: list_nodes and forget, the
// tokens at rest, and a write that fails.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "platform/protect.hpp"
#include "store/store.hpp"
#include "store_test_util.hpp"
#include "support/recording_responder.hpp"
#include "support/temp_home.hpp"

namespace zozide::store {
namespace {

using namespace zozide::store::test;
using zozide::test::AnswerBox;
using zozide::test::file_mode;
using zozide::test::make_call;
using zozide::test::read_text;
using zozide::test::TempHome;
using zozide::test::write_text;

// Runs forget with the given JSON arguments.
zozide::test::Answer run_forget(nlohmann::json arguments) { return run_store_command("forget", std::move(arguments)); }

// Runs list_nodes, expects a successful answer, and returns its body, or an empty string if no
// answer was given.
std::string run_list_nodes()
{
    AnswerBox box;
    list_nodes(make_call("list_nodes", nlohmann::json::object(), box));
    auto answer = box.peek();
    EXPECT_TRUE(answer && answer->ok);
    return answer ? answer->body : "";
}

// With no file, listing answers "[]" and creates nothing. forget of an absent host still writes an
// empty list, with mode 0600 for the file and 0700 for its folder.
TEST(Store, NoFile)
{
    TempHome home;
    EXPECT_EQ(run_list_nodes(), "[]");
    EXPECT_FALSE(std::filesystem::exists(home.nodes_file()));
    auto answer = run_forget({{"host", "10.0.0.1"}});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.body, "null");
    EXPECT_EQ(read_text(home.nodes_file()), "{\n  \"nodes\": []\n}");
    EXPECT_EQ(file_mode(home.nodes_file()), 0600u);
    EXPECT_EQ(file_mode(home.nodes_file().parent_path()), 0700u);
    EXPECT_EQ(nodes_path(), home.nodes_file());
}

TEST(Store, ListNodesAnswersNodeInfosWithoutTokens)
{
    TempHome home;
    ASSERT_TRUE(save({node("10.0.0.1", "secret-one", "Desk \"A\"\\\x01", ""),
                      node("zolt.local", "secret-two", "K\u00fcche/2", "ab")})
                    .ok());
    // The list answer is compact JSON without tokens. Quote, backslash and the 0x01 byte are
    // escaped; the solidus and non-ASCII text are not.
    EXPECT_EQ(run_list_nodes(),
              "[{\"host\":\"10.0.0.1\",\"node_name\":\"Desk \\\"A\\\"\\\\\\u0001\",\"fingerprint\":\"\"},"
              "{\"host\":\"zolt.local\",\"node_name\":\"K\u00fcche/2\",\"fingerprint\":\"ab\"}]");
}

// A clear token is readable before any key exists, and usable_token hands it back unchanged.
TEST(Store, ClearTokenIsReadAndProtectedByTheNextRewrite)
{
    TempHome home;
    write_text(home.nodes_file(),
               R"({"nodes":[["10.0.0.1","clear-token-1","A",""],["10.0.0.2","t2","B",""]]})");
    EXPECT_EQ(run_list_nodes(), R"([{"host":"10.0.0.1","node_name":"A","fingerprint":""},)"
                                R"({"host":"10.0.0.2","node_name":"B","fingerprint":""}])");
    auto found = find_node("10.0.0.1");
    ASSERT_TRUE(found.ok());
    ASSERT_TRUE(usable_token(*found).ok());
    EXPECT_EQ(*usable_token(*found), "clear-token-1");

    platform::fetch_token_keys();  // as start-up does, on the pool
    // After the fetch, this rewrite stores the remaining clear token protected.
    EXPECT_TRUE(run_forget({{"host", "10.0.0.2"}}).ok);
    const std::string text = read_text(home.nodes_file());
    EXPECT_EQ(text.find("clear-token-1"), std::string::npos);
    std::vector<std::string> stored;
    mask_tokens(text, &stored);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(platform::is_protected(stored[0]));
    // Loading unprotects it back to the original clear value.
    EXPECT_EQ(fields(load_nodes()), (std::vector<Fields>{{"10.0.0.1", "clear-token-1", "A", ""}}));
}

// Tokens protected under a key this computer lacks are still listed. usable_token fails for them
// with advice to pair again, and a rewrite keeps both stored values byte for byte instead of
// dropping them.
TEST(Store, TokenThatCannotBeUnprotectedIsKeptAndExplained)
{
    TempHome home;
    // A token protected under a key this computer does not have.
    const std::string foreign = "zp1f:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    const std::string foreign_ss = "zp1s:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    write_text(home.nodes_file(), "{\"nodes\":[[\"10.0.0.1\",\"" + foreign +
                                      "\",\"A\",\"\"],[\"10.0.0.2\",\"" + foreign_ss +
                                      "\",\"B\",\"\"],[\"10.0.0.3\",\"t3\",\"C\",\"\"]]}");
    EXPECT_EQ(run_list_nodes(), R"([{"host":"10.0.0.1","node_name":"A","fingerprint":""},)"
                                R"({"host":"10.0.0.2","node_name":"B","fingerprint":""},)"
                                R"({"host":"10.0.0.3","node_name":"C","fingerprint":""}])");
    for (const char* host : {"10.0.0.1", "10.0.0.2"}) {
        [&] {
            auto found = find_node(host);
            ASSERT_TRUE(found.ok());
            auto token = usable_token(*found);
            ASSERT_FALSE(token.ok());
            EXPECT_EQ(token.error(),
                      "The stored key for this device can't be read on this computer. "
                      "Pair with the device again to fix it.");
        }();
    }

    EXPECT_TRUE(run_forget({{"host", "10.0.0.3"}}).ok);
    std::vector<std::string> stored;
    mask_tokens(read_text(home.nodes_file()), &stored);
    EXPECT_EQ(stored, (std::vector<std::string>{foreign, foreign_ss}));
}

// Duplicate hosts are all listed in file order. find_node returns the first, and forget removes
// every record with that host.
TEST(Store, DuplicateHostsAreListedFoundFirstAndForgottenTogether)
{
    TempHome home;
    write_text(home.nodes_file(),
               R"({"nodes":[["h","t1","first",""],["other","t2","o",""],["h","t3","second",""]]})");
    EXPECT_EQ(run_list_nodes(), R"([{"host":"h","node_name":"first","fingerprint":""},)"
                                R"({"host":"other","node_name":"o","fingerprint":""},)"
                                R"({"host":"h","node_name":"second","fingerprint":""}])");
    auto found = find_node("h");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->node_name, "first");
    EXPECT_TRUE(run_forget({{"host", "h"}}).ok);
    EXPECT_EQ(fields(load_nodes()), (std::vector<Fields>{{"other", "t2", "o", ""}}));
    auto missing = find_node("h");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Not paired with that device.");
}

TEST(Store, ForgetMatchesHostsByteForByte)
{
    // Hosts are compared byte for byte: other case, an extra leading or trailing space, a prefix
    // or the empty host all miss. The extra argument x is ignored.
    for (const char* host : {"studio.local", "Studio.local ", " Studio.local", "Studio.loca", ""}) {
        SCOPED_TRACE(host);
        TempHome home;
        write_text(home.nodes_file(), R"({"version":1,"nodes":[["Studio.local","t","S",""]]})");
        auto answer = run_forget({{"host", host}, {"x", 1}});
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.body, "null");
        EXPECT_EQ(fields(load_nodes()), (std::vector<Fields>{{"Studio.local", "t", "S", ""}}));
        // Rewritten all the same: the ignored member is gone.
        EXPECT_EQ(read_text(home.nodes_file()).find("version"), std::string::npos);
    }
}

// Each argument refusal answers the prefix plus a reason. The file holds an extra version member
// that any rewrite would drop, so identical bytes prove that no rewrite happened.
TEST(Store, ForgetRefusalsLeaveTheFileUntouched)
{
    const std::string prefix = "invalid args `host` for command `forget`: ";
    struct Case {
        std::variant<nlohmann::json, Bytes> arguments;
        std::string text;
    };
    const Case cases[] = {
        {nlohmann::json::object(), prefix + "command forget missing required key host"},
        {nlohmann::json::array(), prefix + "command forget missing required key host"},
        {nlohmann::json{{"Host", "h"}}, prefix + "command forget missing required key host"},
        {nlohmann::json{{"host", 5}}, prefix + "invalid type: integer `5`, expected a string"},
        {nlohmann::json{{"host", 1.5}}, prefix + "invalid type: floating point `1.5`, expected a string"},
        {nlohmann::json{{"host", true}}, prefix + "invalid type: boolean `true`, expected a string"},
        {nlohmann::json{{"host", nullptr}}, prefix + "invalid type: null, expected a string"},
        {nlohmann::json{{"host", nlohmann::json::array()}},
         prefix + "invalid type: sequence, expected a string"},
        {nlohmann::json{{"host", nlohmann::json::object()}}, prefix + "invalid type: map, expected a string"},
        {Bytes{'h'},
         prefix + "command forget expected a value for key host but the IPC call used a bytes payload"},
    };
    for (const Case& c : cases) {
        [&] {
            SCOPED_TRACE(c.text);
            TempHome home;
            const std::string before = R"({"version":1,"nodes":[["h","t","n",""]]})";
            write_text(home.nodes_file(), before);
            AnswerBox box;
            // The call starts with null arguments and then gets the case's JSON or raw bytes
            // payload.
            CommandCall call = make_call("forget", nullptr, box);
            call.arguments = c.arguments;
            forget(std::move(call));
            auto answer = box.peek();
            ASSERT_TRUE(answer);
            EXPECT_FALSE(answer->ok);
            EXPECT_EQ(answer->body, c.text);
            EXPECT_EQ(read_text(home.nodes_file()), before);
        }();
    }
}

// Special bytes in every field survive a save and two rewrites: one that matches nothing and one
// that removes "plain".
TEST(Store, SpecialTextSurvivesRewrites)
{
    TempHome home;
    const std::vector<Node> nodes = {
        node("h\"\\\x01\xC3\xA9", "tok\"\\\n\x1f/\xE6\x97\xA5", "n\"\\\t\x7f\xF0\x9F\x98\x80", "f\"\\\r"),
        node("plain", "t", "p", "")};
    ASSERT_TRUE(save(nodes).ok());
    EXPECT_TRUE(run_forget({{"host", "nobody"}}).ok);
    EXPECT_TRUE(run_forget({{"host", "plain"}}).ok);
    EXPECT_EQ(fields(load_nodes()), fields({nodes[0]}));
}

// A write that stops part-way (the file-size limit, as a full disk would)
// fails the command with the I/O error text and leaves the old file whole.
TEST(Store, FailedWriteKeepsTheOldFileAndFailsTheCommand)
{
    TempHome home;
    ASSERT_TRUE(save({node("10.0.0.1", "t1", "one", ""), node("10.0.0.2", "t2", "two", "")}).ok());
    const std::string before = read_text(home.nodes_file());

    // The current file-size limit and SIGXFSZ handler are saved so they can be restored after the
    // failing calls.
    struct rlimit old_limit {};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG (os error 27) instead of
    // ending the process.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // 64 bytes is well below the size of a file holding two records, so the write stops part-way.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto answer = run_forget({{"host", "10.0.0.9"}});
    // A direct rewrite under the same limit must fail too.
    auto rewrite = rewrite_nodes([](std::vector<Node>& list) { list.pop_back(); });
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, "The list of paired devices could not be saved: File too large (os error 27)");
    EXPECT_FALSE(rewrite.ok());
    EXPECT_EQ(read_text(home.nodes_file()), before);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(home.nodes_file().parent_path()))
        names.push_back(e.path().filename().string());
    // Only nodes.json remains: the partial temporary file was removed.
    EXPECT_EQ(names, std::vector<std::string>{"nodes.json"}) << "a temporary file was left behind";
}

// A relative XDG_CONFIG_HOME is ignored. The path falls back to .config under the home, and that
// folder gets mode 0700.
TEST(Store, NodesPathFollowsTheConfigFolder)
{
    TempHome home;
    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
    EXPECT_EQ(nodes_path(), home.root() / ".config" / "ZoltBridge" / "nodes.json");
    EXPECT_EQ(file_mode(home.root() / ".config" / "ZoltBridge"), 0700u);
}

}  // namespace
}  // namespace zozide::store
