// connect: the lookup in the paired-device file, the answer's form, and the
// listener's life.
#include <gtest/gtest.h>

#include <regex>

#include "commands/dispatch.hpp"
#include "support/fake_vnc_device.hpp"
#include "support/recording_responder.hpp"
#include "tunnel/tunnel_test_support.hpp"

namespace zozide::test {
namespace {

// Installs the TLS provider before each test and gives each test its own config folder for the
// paired-device file.
class ConnectTest : public ::testing::Test {
protected:
    void SetUp() override { install_tls_provider(); }
    ConfigFolder config;
};

// One row of the lookup table: what the paired-device file holds, the host asked for, and whether
// connect should succeed.
struct LookupCase {
    const char* name;
    std::optional<std::vector<StoredNode>> nodes;  // nothing: no file
    // Lets a row write broken JSON, to check that an unreadable file behaves like no file at all.
    const char* file_text;  // used when nodes is nothing and this is set
    std::string host;
    bool found;
};

TEST_F(ConnectTest, LooksTheHostUpByItsExactBytes)
{
    const std::vector<StoredNode> desk = {{"10.0.0.5", "t", "f"}, {"Desk.local", "t", "f"}};
    const LookupCase cases[] = {
        {"exact", desk, nullptr, "10.0.0.5", true},
        {"letter case differs", desk, nullptr, "desk.local", false},
        {"surrounding spaces", desk, nullptr, " 10.0.0.5 ", false},
        {"empty host, none stored", desk, nullptr, "", false},
        {"empty host stored", std::vector<StoredNode>{{"", "t", "f"}}, nullptr, "", true},
        {"no file", std::nullopt, nullptr, "10.0.0.5", false},
        {"unreadable file", std::nullopt, "{\"nodes\": [ {\"host\": \"10.0.0.5\"", "10.0.0.5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from no file, so an earlier row's records cannot satisfy a later lookup.
        config.remove_file();
        if (c.nodes)
            config.write_nodes(*c.nodes);
        else if (c.file_text)
            config.write_text(c.file_text);
        auto result = call_connect(c.host);
        EXPECT_EQ(result.ok, c.found) << result.text;
        // Every miss, whatever its cause, must give this same message text.
        if (!c.found) {
            EXPECT_EQ(result.text, "Not paired with that device yet.");
        }
    }
}

TEST_F(ConnectTest, RefusesAHostThatIsNoString)
{
    AnswerBox box;
    // An integer host goes straight through dispatch_command because call_connect takes a string.
    // The reply must begin with the invalid-args text, which rfind at position 0 checks.
    commands::dispatch_command(make_call("connect", {{"host", 5}}, box));
    auto answer = box.wait();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->body.rfind("invalid args `host` for command `connect`", 0), 0u) << answer->body;
}

TEST_F(ConnectTest, AnswersALoopbackAddressWithAnUnguessablePath)
{
    config.write_nodes({{"127.0.2.20", "t", "f"}});
    auto first = call_connect("127.0.2.20");
    auto second = call_connect("127.0.2.20");
    ASSERT_TRUE(first.ok && second.ok) << first.text << second.text;
    // Expected form: a loopback ws URL, a port of one to five digits with no leading zero, and a
    // path of 22 URL-safe base64 characters.
    const std::regex form(R"(ws://127\.0\.0\.1:[1-9][0-9]{0,4}/[A-Za-z0-9_-]{22})");
    EXPECT_TRUE(std::regex_match(first.text, form)) << first.text;
    // Two connects for one host must give separate listeners, with different ports and different
    // secret paths.
    EXPECT_NE(parse_answer(first.text).port, parse_answer(second.text).port);
    EXPECT_NE(parse_answer(first.text).target, parse_answer(second.text).target);
}

// Two listeners for one host, two viewers on one of them, one more after
// that: each gets a device connection of its own, relaying on its own.
TEST_F(ConnectTest, EveryViewerOfEveryListenerGetsItsOwnDeviceConnection)
{
    FakeVncDevice device("127.0.2.21");
    config.write_nodes({{device.host(), "tok", device.fingerprint()}});
    auto a = call_connect(device.host());
    auto b = call_connect(device.host());
    ASSERT_TRUE(a.ok && b.ok);
    {
        // v1 and v2 share listener a and v3 uses b. Replies are read in reverse order, so each
        // echo must come back on its own connection.
        Viewer v1(a.text), v2(a.text), v3(b.text);
        v1.send("one");
        v2.send("two");
        v3.send("three");
        EXPECT_EQ(v3.read().payload, "three");
        EXPECT_EQ(v2.read().payload, "two");
        EXPECT_EQ(v1.read().payload, "one");
    }
    Viewer again(a.text);
    again.send("again");
    EXPECT_EQ(again.read().payload, "again");
    // The three viewers in the block plus again make four device connections.
    EXPECT_TRUE(device.wait([](auto& c) { return c.size() == 4; }));
}

TEST_F(ConnectTest, FirstRecordOfAHostWins)
{
    FakeVncDevice device("127.0.2.22");
    // Two records for one host. The second has another token and a wrong fingerprint, so a success
    // can only come from the first.
    config.write_nodes({{device.host(), "first", device.fingerprint()}, {device.host(), "second", "x"}});
    auto answer = call_connect(device.host());
    ASSERT_TRUE(answer.ok);
    Viewer viewer(answer.text);
    viewer.send("x");
    EXPECT_EQ(viewer.read().payload, "x");
    ASSERT_TRUE(device.wait([](auto& c) { return !c.empty() && !c[0].upgrade_request.empty(); }));
    // The space after the token marks its end, so a longer token beginning with first would not
    // match.
    EXPECT_NE(device.connections()[0].upgrade_request.find("token=first "), std::string::npos);
}

// The listener keeps the texts that connect copied: forgetting the device, or
// pairing it again with a new token, changes nothing for an open listener.
TEST_F(ConnectTest, AnOpenListenerOutlivesItsRecord)
{
    FakeVncDevice device("127.0.2.23");
    config.write_nodes({{device.host(), "old", device.fingerprint()}});
    auto answer = call_connect(device.host());
    ASSERT_TRUE(answer.ok);
    AnswerBox forgotten;
    // forget removes the record, and the failed connect after it confirms the record is gone
    // before the old listener is used.
    commands::dispatch_command(make_call("forget", {{"host", device.host()}}, forgotten));
    ASSERT_TRUE(forgotten.wait());
    ASSERT_FALSE(call_connect(device.host()).ok);
    Viewer viewer(answer.text);
    viewer.send("still");
    EXPECT_EQ(viewer.read().payload, "still");
    // The device still receives the token that was copied when connect answered.
    EXPECT_NE(device.connections().at(0).upgrade_request.find("token=old "), std::string::npos);
}

}  // namespace
}  // namespace zozide::test
