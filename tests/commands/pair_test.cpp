/*
 * Tests the pair command end to end through dispatch_command, against a fake device listening on
 * loopback port 7900. Each case gets a fresh temporary home, so the paired-device file starts
 * empty or with records saved through the store helpers. The device's POST /pair/claim route is
 * set before each call. The tests check the answer text, the claim request the device recorded,
 * and the records loaded back from the store. They also cover failed writes, unreadable files,
 * case-different hosts and a device that never answers.
 */
#include "commands/pair.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <boost/system/system_error.hpp>

#include "commands/dispatch.hpp"
#include "net/tls.hpp"
#include "platform/computer_name.hpp"
#include "platform/file_faults.hpp"
#include "platform/io_error.hpp"
#include "store/store.hpp"
#include "store/store_test_util.hpp"
#include "support/connect_proxy.hpp"
#include "support/fake_device.hpp"
#include "support/json_bodies.hpp"
#include "support/recording_responder.hpp"
#include "support/temp_home.hpp"

using namespace zozide;
using namespace std::chrono_literals;

namespace {

// Evaluated during static initialization, so the TLS provider is installed before any test runs.
const bool provider_installed = net::install_default_provider(net::builtin_provider());
// A device on the device port 7900, at the first address of 127.0.1.2 ..
// 127.0.1.254 that is free: other checkouts may run these tests at the same
// time, and each run then finds its own address.
std::unique_ptr<test::FakeDevice> device_on_port_7900()
{
    // Up to 253 addresses are tried. An address whose FakeDevice construction throws a system
    // error is skipped for the next one.
    for (int last = 2; last <= 254; ++last) {
        test::DeviceOptions options;
        options.address = "127.0.1." + std::to_string(last);
        options.port = 7900;
        try {
            return std::make_unique<test::FakeDevice>(options);
        } catch (const boost::system::system_error&) {
            continue;  // taken
        }
    }
    throw std::runtime_error("no free loopback address for port 7900");
}

test::Reply claim_reply(int status, std::string body)
{
    test::Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// Expects dispatch to accept the call, then waits up to 60 seconds. No answer throws, so the test
// stops instead of checking an empty answer.
test::Answer run_pair(const nlohmann::json& arguments)
{
    test::AnswerBox box;
    EXPECT_TRUE(commands::dispatch_command(test::make_call("pair", arguments, box)));
    auto answer = box.wait(60s);
    if (!answer) throw std::runtime_error("pair did not answer");
    return *answer;
}

using store::test::Fields;
using store::test::node;

// Reads the records back through the store from the current temporary home.
std::vector<Fields> stored() { return store::test::fields(store::load_nodes()); }

std::string info(const std::string& host, const std::string& name, const std::string& fingerprint)
{
    return to_compact_json(Json{{"host", host}, {"node_name", name}, {"fingerprint", fingerprint}});
}

// The extra member shows that unknown members in the device's reply are ignored.
const std::string good_reply = R"({"device_token":"tok-1","node":"Studio","fingerprint":"AB:cd","extra":1})";

// The good reply with a member that pads it to exactly `size` bytes.
std::string padded(std::size_t size)
{
    // Used at claim_body_limit and at one byte above it, to pin where the reply size limit falls.
    return test::padded_object(R"("device_token":"tok-1","node":"Studio","fingerprint":"AB:cd")", size);
}
// The answer for a host or code that is refused before any claim is sent.
const std::string enter = "Enter the device's address and the 10-digit code.";

}  // namespace

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds)
{
    const std::pair<std::string, std::string> cases[] = {
        {" 192.168.1.11 ", "192.168.1.11"},
        {"\t\n\v\f\r x \r\n", "x"},
        {"\xc2\xa0\xe3\x80\x80" "a b\xe2\x80\xa8\xc2\x85", "a b"},  // U+00A0 U+3000 .. U+2028 U+0085
        {"\xe2\x80\x8b" "a", "\xe2\x80\x8b" "a"},  // U+200B is not White_Space
        {"   ", ""},
        {"\xc3\xa9", "\xc3\xa9"},
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(commands::trim_white_space(text), trimmed) << text;
}

// Each row: the arguments, the device's reply, and what the call answers,
// whether the claim was sent, and the record stored.
TEST(Pair, ClaimRepliesAndArguments)
{
    // One device serves every case. Each case re-routes the claim and counts only the requests
    // added since that case began.
    auto device_owner = device_on_port_7900();
    test::FakeDevice& device = *device_owner;
    const std::string h = device.address();
    const std::string name = platform::computer_name();
    struct Case {
        std::string host;
        std::string code;
        int status;
        std::string body;
        bool ok;
        std::string answer;  // the NodeInfo, or the error text
        bool sent;
        std::string sent_code;
        Fields record;
    };
    // Reply rules shown by the rows: 200 and 201 both pair. A missing node becomes "ZOLT device",
    // a missing or non-string fingerprint becomes "", and an empty node stays "". A missing, empty
    // or non-string token, or an array body, gives "No token in response", and 500 or 401 gives
    // the rejection text. A body of exactly claim_body_limit bytes decodes, and so does
    // nested(255) inside the reply object; one byte more, or nested(256), fails with the decoding
    // error.
    const std::string studio_info = info(h, "Studio", "AB:cd");
    const std::string rejected = "Pairing rejected \u2014 ";
    const std::string check = ". Check the code (it expires after 10 min).";
    // The first row shows that spaces around host and code are trimmed, and "1234567890" is sent.
    // Code length counts bytes: "1234" (4 bytes) and "éé" (two letters, 4 bytes) are sent, while
    // "123" and "éa" (3 bytes) get the enter text with no claim. Characters are not checked, so
    // "abcd" reaches the device. A host made only of U+3000 trims to empty. A host with ":8000" or
    // a path gets ":7900" appended and fails as a builder error before any request.
    const Case cases[] = {
        {" " + h + " ", " 1234567890 ", 200, good_reply, true,
         studio_info, true, "1234567890",
         {h, "tok-1", "Studio", "AB:cd"}},
        {h, "123", 200, good_reply, false, enter, false, "", {}},
        {h, "1234", 200, good_reply, true, studio_info,
         true, "1234", {h, "tok-1", "Studio", "AB:cd"}},
        {h, "\xc3\xa9\xc3\xa9", 200, good_reply, true,
         studio_info, true, "\xc3\xa9\xc3\xa9",
         {h, "tok-1", "Studio", "AB:cd"}},
        {h, "\xc3\xa9" "a", 200, good_reply, false, enter, false, "", {}},
        {h, "abcd", 403, "{}", false, rejected + "403 Forbidden" + check, true, "abcd", {}},
        {"\xe3\x80\x80", "1234", 200, good_reply, false, enter, false, "", {}},
        {h, "1234", 201, R"({"device_token":"t2"})", true,
         info(h, "ZOLT device", ""), true, "1234",
         {h, "t2", "ZOLT device", ""}},
        {h, "1234", 500, good_reply, false, rejected + "500 Internal Server Error" + check, true, "1234", {}},
        {h, "1234", 401, good_reply, false, rejected + "401 Unauthorized" + check, true, "1234", {}},
        {h, "1234", 200, R"({"node":"Studio"})", false, "No token in response", true, "1234", {}},
        {h, "1234", 200, R"({"device_token":5})", false, "No token in response", true, "1234", {}},
        {h, "1234", 200, R"(["tok"])", false, "No token in response", true, "1234", {}},
        {h, "1234", 200, "not json", false, "error decoding response body", true, "1234", {}},
        {h, "1234", 200, padded(commands::claim_body_limit), true, studio_info, true, "1234",
         {h, "tok-1", "Studio", "AB:cd"}},
        {h, "1234", 200, padded(commands::claim_body_limit + 1), false, "error decoding response body", true,
         "1234", {}},
        {h, "1234", 200, R"({"device_token":"tok-1","node":"Studio","fingerprint":"AB:cd","x":)" +
                              test::nested(255, test::Nesting::mixed) + "}",
         true, studio_info, true, "1234", {h, "tok-1", "Studio", "AB:cd"}},
        {h, "1234", 200, R"({"device_token":"tok-1","x":)" + test::nested(256, test::Nesting::arrays) + "}",
         false, "error decoding response body", true, "1234", {}},
        {h, "1234", 200, test::nested(100'000, test::Nesting::objects), false, "error decoding response body",
         true, "1234", {}},
        {h, "1234", 200, R"({"device_token":"t3","node":"","fingerprint":7})", true,
         info(h, "", ""), true, "1234", {h, "t3", "", ""}},
        {h, "1234", 200, R"({"device_token":"","node":"Studio"})", false, "No token in response", true, "1234", {}},
        {h + ":8000", "1234", 200, good_reply, false,
         "Couldn't reach the device at " + h + ":8000:7900 \u2014 builder error", false, "", {}},
        {"a.example/x#", "1234", 200, good_reply, false,
         "Couldn't reach the device at a.example/x#:7900 \u2014 builder error", false, "", {}},
    };
    for (const auto& c : cases) {
        test::TempHome home;
        // The route is replaced for each case, so each call sees only this row's status and body.
        device.route("POST", "/pair/claim", claim_reply(c.status, c.body));
        const auto before = device.requests().size();
        const test::Answer answer = run_pair({{"host", c.host}, {"code", c.code}});
        SCOPED_TRACE(c.host + " / " + c.code + " / " + c.body.substr(0, 200));
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(answer.body, c.answer);
        const auto requests = device.requests();
        // Exactly one new request when the claim is sent, and none when the call fails before
        // reaching the device.
        ASSERT_EQ(requests.size(), before + (c.sent ? 1 : 0));
        if (c.sent) {
            const auto& claim = requests.back();
            EXPECT_EQ(claim.method, "POST");
            EXPECT_EQ(claim.target, "/pair/claim");
            EXPECT_EQ(claim.header("Content-Type"), "application/json");
            // The claim carries no Authorization header. Its body is compact JSON with the trimmed
            // code and this computer's name.
            EXPECT_FALSE(claim.header("Authorization"));
            EXPECT_EQ(claim.body, to_compact_json(Json{{"code", c.sent_code}, {"device_name", name}}));
        }
        // A successful pairing leaves exactly one record, and any failure leaves the fresh home's
        // store empty.
        if (c.ok) {
            EXPECT_EQ(stored(), std::vector<Fields>{c.record});
        } else {
            EXPECT_TRUE(stored().empty());
        }
    }
}

// A token that later requests could not carry as a header or query value is
// no token: the pairing fails and the file is left as it was.
TEST(Pair, TokensThatCannotBeSentAreRefused)
{
    using namespace std::string_literals;
    auto device_owner = device_on_port_7900();
    test::FakeDevice& device = *device_owner;
    const std::string h = device.address();
    struct Case {
        const char* label;
        std::string token;
        bool ok;
    };
    // The limits: 8192 bytes pass and 8193 fail, and an empty token fails. Any control character,
    // space, tab, DEL or the C1 U+0085 fails, while ASCII punctuation and non-ASCII letters pass.
    const Case cases[] = {
        {"CR LF", "tok\r\nX-Injected: 1", false},
        {"LF alone", "tok\n", false},
        {"tab", "tok\ttok", false},
        {"space", "tok tok", false},
        {"NUL", "tok\0tok"s, false},
        {"DEL", "tok\x7f", false},
        {"C1 control U+0085", "tok\xc2\x85", false},
        {"8 KiB + 1", std::string(8193, 'a'), false},
        {"empty", "", false},
        {"8 KiB", std::string(8192, 'a'), true},
        {"punctuation and non-ASCII letters", "A-z_0.9~+/=%\xc3\xa9", true},
    };
    for (const Case& c : cases) {
        // A lambda per case, so a failed ASSERT_TRUE skips only that case.
        [&] {
            SCOPED_TRACE(c.label);
            test::TempHome home;
            // A record saved beforehand gives the byte-for-byte check something to compare: a
            // refused token must not cause any rewrite.
            ASSERT_TRUE(store::test::save({node("10.0.0.1", "t1", "one", "")}));
            const std::string before = test::read_text(home.nodes_file());
            device.route("POST", "/pair/claim",
                         claim_reply(200, nlohmann::json{{"device_token", c.token}, {"node", "N"}}.dump()));
            const test::Answer answer = run_pair({{"host", h}, {"code", "1234"}});
            EXPECT_EQ(answer.ok, c.ok);
            if (c.ok) {
                EXPECT_EQ(answer.body, info(h, "N", ""));
                EXPECT_EQ(stored(), (std::vector<Fields>{{"10.0.0.1", "t1", "one", ""}, {h, c.token, "N", ""}}));
            } else {
                EXPECT_EQ(answer.body, "No token in response");
                EXPECT_EQ(test::read_text(home.nodes_file()), before);
            }
        }();
    }
}

TEST(Pair, ArgumentsAreDecodedHostFirst)
{
    test::TempHome home;
    // A missing or non-string host is reported before the code, even when the code is wrong too.
    // With a valid host, a missing code is reported. These calls need no device.
    const std::pair<nlohmann::json, std::string> cases[] = {
        {{{"code", "1234"}}, "invalid args `host` for command `pair`: "},
        {{{"host", 5}, {"code", 5}}, "invalid args `host` for command `pair`: "},
        {{{"host", "127.0.1.2"}}, "invalid args `code` for command `pair`: "},
    };
    for (const auto& [arguments, prefix] : cases) {
        const test::Answer answer = run_pair(arguments);
        EXPECT_FALSE(answer.ok);
        EXPECT_TRUE(answer.body.starts_with(prefix)) << answer.body;
    }
}

TEST(Pair, RewriteReplacesOnlyThatHostAndProtectsTheToken)
{
    test::TempHome home;
    auto device_owner = device_on_port_7900();
    test::FakeDevice& device = *device_owner;
    const std::string h = device.address();
    device.route("POST", "/pair/claim", claim_reply(200, good_reply));
    // The old record for h comes first. After pairing it is replaced, and the new record follows
    // the two untouched ones.
    ASSERT_TRUE(store::test::save(
        {node(h, "old", "Old", "ff"), node("10.0.0.1", "t1", "one", ""), node("10.0.0.2", "t2", "two", "")}));
    const test::Answer answer = run_pair({{"host", h}, {"code", "1234567890"}});
    ASSERT_TRUE(answer.ok) << answer.body;
    // The token is kept out of the answer, which holds only host, node name and fingerprint.
    EXPECT_EQ(answer.body.find("tok-1"), std::string::npos);
    EXPECT_EQ(stored(), (std::vector<Fields>{{"10.0.0.1", "t1", "one", ""},
                                             {"10.0.0.2", "t2", "two", ""},
                                             {h, "tok-1", "Studio", "AB:cd"}}));
    const std::string file = test::read_text(home.nodes_file());
    EXPECT_EQ(file.find("tok-1"), std::string::npos);  // only in its protected form
    EXPECT_NE(file.find("Studio"), std::string::npos);
}

// Host names reach the device through a proxy (no name is looked up here):
// a stored host that differs only in letter case is another host.
TEST(Pair, HostsThatDifferInCaseAreDifferentRecords)
{
    test::TempHome home;
    auto device_owner = device_on_port_7900();
    test::FakeDevice& device = *device_owner;
    const std::string h = device.address();
    device.route("POST", "/pair/claim", claim_reply(200, good_reply));
    test::ConnectProxy proxy("127.0.1.3", h + ":7900");
    ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
    ASSERT_TRUE(store::test::save({node("studio.local", "t0", "Studio", "")}));
    const test::Answer answer = run_pair({{"host", "Studio.local"}, {"code", "1234"}});
    ::unsetenv("HTTPS_PROXY");
    ASSERT_TRUE(answer.ok) << answer.body;
    // The proxy saw the host exactly as typed, upper-case S included.
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{"Studio.local:7900"});
    EXPECT_EQ(stored(), (std::vector<Fields>{{"studio.local", "t0", "Studio", ""},
                                             {"Studio.local", "tok-1", "Studio", "AB:cd"}}));
}

// A claim that the store cannot record fails with the store's text, and the
// old file stays whole.
TEST(Pair, FailedWriteFailsThePairing)
{
    test::TempHome home;
    auto device_owner = device_on_port_7900();
    test::FakeDevice& device = *device_owner;
    const std::string h = device.address();
    device.route("POST", "/pair/claim", claim_reply(200, good_reply));
    ASSERT_TRUE(store::test::save({node("10.0.0.1", "t1", "one", "")}));
    const std::string before = test::read_text(home.nodes_file());

    // The file-size limit is set to the current file's size plus 8 bytes, so the rewritten file,
    // which adds a record, cannot be written. SIGXFSZ is ignored, so the write fails with EFBIG
    // (error 27) instead of the signal killing the process.
    struct rlimit old_limit {};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = before.size() + 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const test::Answer answer = run_pair({{"host", h}, {"code", "1234"}});
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, "The list of paired devices could not be saved: File too large (os error 27)");
    EXPECT_EQ(test::read_text(home.nodes_file()), before);
}

// A file that cannot be opened or read at the moment of the rewrite (no
// descriptors left, an I/O error): the pairing fails with the I/O error text,
// the file keeps its bytes, and a later list_nodes lists every device.
TEST(Pair, FileThatCannotBeReadNowIsLeftAsItIs)
{
    auto device_owner = device_on_port_7900();
    test::FakeDevice& device = *device_owner;
    const std::string h = device.address();
    device.route("POST", "/pair/claim", claim_reply(200, good_reply));
    // EMFILE on opening and EIO on reading: each makes the read that comes before the rewrite
    // fail.
    const std::pair<platform::FileOp, int> cases[] = {{platform::FileOp::open_read, EMFILE},
                                                      {platform::FileOp::read, EIO}};
    for (const auto& [op, err] : cases) {
        [&] {
            SCOPED_TRACE(platform::io_error_text(err));
            test::TempHome home;
            ASSERT_TRUE(store::test::save({node("10.0.0.1", "t1", "one", ""), node("10.0.0.2", "t2", "two", "")}));
            const std::string before = test::read_text(home.nodes_file());
            test::Answer answer;
            {
                // The faults last only for this block, so the later list_nodes reads the file
                // normally.
                platform::FileFaults faults;
                faults.fail_every(op, err);
                answer = run_pair({{"host", h}, {"code", "1234"}});
            }
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.body, "The list of paired devices could not be read, so it was not changed: " +
                                       platform::io_error_text(err));
            EXPECT_EQ(test::read_text(home.nodes_file()), before);
            test::AnswerBox listed;
            ASSERT_TRUE(commands::dispatch_command(test::make_call("list_nodes", nlohmann::json::object(), listed)));
            ASSERT_TRUE(listed.peek());
            // The expected listing is "[" plus both records' info joined by a comma, plus "]".
            EXPECT_EQ(listed.peek()->body, info("10.0.0.1", "one", "").insert(0, "[") + "," +
                                               info("10.0.0.2", "two", "") + "]");
        }();
    }
}

// The real time-out: a device that takes the claim and never answers.
TEST(Pair, SilentDeviceFailsAfterTwelveSeconds)
{
    test::TempHome home;
    auto device_owner = device_on_port_7900();
    test::FakeDevice& device = *device_owner;
    const std::string h = device.address();
    test::Reply silent;
    silent.never_answer = true;
    device.route("POST", "/pair/claim", silent);
    const auto start = std::chrono::steady_clock::now();
    const test::Answer answer = run_pair({{"host", h}, {"code", "1234"}});
    // The device never answers, so only a time-out can end the call, and it must not come before
    // 11 seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 11s);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, "Couldn't reach the device at " + h + ":7900 \u2014 error sending request for url (https://" +
                               h + ":7900/pair/claim)");
    // The claim reached the device once, so the call did not retry after the time-out.
    EXPECT_EQ(device.requests().size(), 1u);
    EXPECT_TRUE(stored().empty());
}
