// The dispatcher's name table: the eight names by exact bytes, every near
// miss refused unanswered, and list_nodes answering whatever its payload.
#include <gtest/gtest.h>

#include "commands/dispatch.hpp"
#include "support/recording_responder.hpp"
#include "support/temp_home.hpp"

namespace zozide::commands {
namespace {

using namespace std::string_literals;
using zozide::test::AnswerBox;
using zozide::test::make_call;

// Builds the exact refusal a task command gives to a bytes payload. For ("pair", "host") it yields
// "invalid args `host` for command `pair`: command pair expected a value for key host but the IPC
// call used a bytes payload".
std::string bytes_refusal(const std::string& command, const std::string& key)
{
    return "invalid args `" + key + "` for command `" + command + "`: command " + command +
           " expected a value for key " + key + " but the IPC call used a bytes payload";
}

// The eight names. A task command is marked registered when its body lands;
// called with a byte payload, each registered name answers without any
// network work (the task commands refuse it). discover_zolt_devices takes no
// arguments and would sweep the local subnets, so its own tests dispatch it,
// inside a network namespace.
struct Command {
    std::string name;
    bool registered;
    // The expected answer body for a one-byte payload. It is empty for discover_zolt_devices,
    // which the loop below does not dispatch while it is registered.
    std::string answer_to_bytes;
};
const Command commands[] = {
    {"list_nodes", true, "[]"},
    {"forget", true, bytes_refusal("forget", "host")},
    {"pair", true, bytes_refusal("pair", "host")},
    {"connect", true, bytes_refusal("connect", "host")},
    {"fs_list", true, bytes_refusal("fs_list", "host")},
    {"fs_download", true, bytes_refusal("fs_download", "host")},
    {"fs_upload", true, bytes_refusal("fs_upload", "host")},
    {"discover_zolt_devices", true, ""},
};

CommandCall bytes_call(const std::string& name, AnswerBox& box)
{
    // A call made with no JSON arguments, whose payload is then replaced by the single byte 'x'.
    CommandCall call = make_call(name, nullptr, box);
    call.arguments = Bytes{'x'};
    return call;
}

TEST(Dispatch, TheEightNames)
{
    zozide::test::TempHome home;
    for (const Command& c : commands) {
        SCOPED_TRACE(c.name);
        // Skipped only while registered, so an unregistered discover_zolt_devices would still be
        // checked for a refusal without an answer.
        if (c.name == "discover_zolt_devices" && c.registered) continue;
        AnswerBox box;
        EXPECT_EQ(dispatch_command(bytes_call(c.name, box)), c.registered);
        if (!c.registered) {
            // A refused name must leave the box without any answer.
            EXPECT_FALSE(box.peek());
            continue;
        }
        auto answer = box.wait();
        if (!answer) {
            ADD_FAILURE() << "no answer";
            continue;
        }
        EXPECT_EQ(answer->body, c.answer_to_bytes);
        EXPECT_EQ(answer->count, 1);
    }
}

TEST(Dispatch, NearMissesAreRefusedUnanswered)
{
    // The s suffix keeps the trailing NUL, so "pair\0" is five bytes. Without it the literal would
    // stop at the NUL and equal "pair".
    std::vector<std::string> names = {"",         "LIST_NODES", "list-nodes", "pair\0"s,
                                      "forget\n", "fs_listx",   "pairs"};
    for (const Command& c : commands) {
        std::string upper_first = c.name, upper_last = c.name;
        // Each name gets six near misses: first or last letter upper-cased, a leading or a
        // trailing space, the last letter dropped, and an s added. For "fs_list" these are
        // "Fs_list", "fs_lisT", " fs_list", "fs_list ", "fs_lis" and "fs_lists".
        upper_first.front() = static_cast<char>(std::toupper(upper_first.front()));
        upper_last.back() = static_cast<char>(std::toupper(upper_last.back()));
        names.insert(names.end(), {upper_first, upper_last, " " + c.name, c.name + " ",
                                   c.name.substr(0, c.name.size() - 1), c.name + "s"});
    }
    for (const std::string& name : names) {
        SCOPED_TRACE("[" + name + "]");
        // A fresh home for each name, so the file check below points at the name that wrote it.
        zozide::test::TempHome home;
        AnswerBox box;
        // Each near miss carries a valid host argument, so a name wrongly matched to a real
        // command would not stop at argument decoding.
        EXPECT_FALSE(dispatch_command(make_call(name, {{"host", "h"}}, box)));
        EXPECT_FALSE(box.peek());
        EXPECT_FALSE(std::filesystem::exists(home.nodes_file())) << "a refused name touched the file";
    }
}

TEST(Dispatch, ListNodesAnswersWhateverItsPayload)
{
    zozide::test::TempHome home;
    // The stored token "t" must not appear in the listing. Only host, node name and fingerprint
    // are answered.
    zozide::test::write_text(home.nodes_file(), R"({"nodes":[["10.0.0.1","t","A","f"]]})");
    const std::variant<nlohmann::json, Bytes> payloads[] = {nlohmann::json::object(),
                                                            nlohmann::json::array(),
                                                            nlohmann::json{{"host", 5}},
                                                            nlohmann::json(nullptr),
                                                            Bytes{},
                                                            Bytes{1, 2, 3}};
    for (const auto& payload : payloads) {
        // A lambda per payload, so a failed ASSERT_TRUE ends only that payload's check and the
        // loop goes on.
        [&] {
            AnswerBox box;
            CommandCall call = make_call("list_nodes", nullptr, box);
            call.arguments = payload;
            EXPECT_TRUE(dispatch_command(std::move(call)));
            // peek, not wait: the answer must already be in the box when dispatch_command returns.
            auto answer = box.peek();
            ASSERT_TRUE(answer);
            EXPECT_TRUE(answer->ok);
            EXPECT_EQ(answer->body, R"([{"host":"10.0.0.1","node_name":"A","fingerprint":"f"}])");
        }();
    }
}

}  // namespace
}  // namespace zozide::commands
