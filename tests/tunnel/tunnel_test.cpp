// The tunnel end to end: a viewer on the loopback endpoint, the fake device
// behind it, and what each end sees.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's own count (its header does not come with every
// compiler's installation).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <optional>
#include <regex>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include "support/fake_vnc_device.hpp"
#include "tunnel/tunnel_test_support.hpp"

namespace zozide::test {
namespace {

namespace websocket = boost::beast::websocket;
using Connections = std::vector<VncConnection>;

// Fixture for the end-to-end tunnel tests. It installs the TLS provider per test, keeps one config
// folder per test, and offers open, which pairs a host and returns its loopback URL in one step.
class TunnelTest : public ::testing::Test {
protected:
    void SetUp() override { install_tls_provider(); }

    // connect for `host`, stored with `token` and the device's fingerprint.
    std::string open(const std::string& host, const std::string& fingerprint,
                     const std::string& token = "tok")
    {
        // Overwrites the file with a single record, so each open call replaces any earlier
        // pairing.
        config.write_nodes({{host, token, fingerprint}});
        auto answer = call_connect(host);
        // A failed connect becomes an exception, so the test fails at open instead of building a
        // Viewer from an error text.
        if (!answer.ok) throw std::runtime_error(answer.text);
        return answer.text;
    }

    // Predicate for device.wait: true once the device has seen at least one connection and the
    // first one has ended.
    static bool first_ended(const Connections& c) { return !c.empty() && c[0].ended; }

    ConfigFolder config;
};

// Builds a raw WebSocket frame header that always uses the 64-bit length form. This lets a test
// state any length, including ones past the tunnel's limits, without sending the payload.
std::string frame_header(unsigned char first, std::uint64_t length, bool masked)
{
    std::string h(1, static_cast<char>(first));
    // Length code 127 says an 8-byte big-endian length follows; the 0x80 bit marks the frame as
    // masked, as a viewer's frames must be.
    h.push_back(static_cast<char>((masked ? 0x80 : 0) | 127));
    // Writes the most significant byte first. For 16 MiB + 1 (16,777,217, or 0x01000001) the bytes
    // are 00 00 00 00 01 00 00 01.
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    // A fixed masking key; the one masked use of this header sends no payload after it.
    if (masked) h += std::string(4, '\x5a');
    return h;
}

TEST_F(TunnelTest, SendsTheDeviceExactlyTheUpgradeRequest)
{
    FakeVncDevice device("127.0.2.30");
    // The token uses only hex characters, so the expected request can hold it literally.
    Viewer viewer(open(device.host(), device.fingerprint(), "0123abcdef"));
    viewer.send("x");
    viewer.read();
    auto request = device.connections().at(0).upgrade_request;
    // The whole request must match byte for byte, including the order of header lines. Only the
    // key varies: 22 base64 characters plus == padding, which is how a 16-byte value encodes.
    const std::regex expected(
        "GET /ws/vnc\\?token=0123abcdef HTTP/1\\.1\r\n"
        "Host: 127\\.0\\.2\\.30:7900\r\n"
        "Connection: Upgrade\r\n"
        "Upgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: [A-Za-z0-9+/]{22}==\r\n\r\n");
    EXPECT_TRUE(std::regex_match(request, expected)) << request;
}

TEST_F(TunnelTest, AnswersTheViewerHandshakeExactly)
{
    FakeVncDevice device("127.0.2.31");
    // The handshake goes out as raw bytes so the exact response bytes can be compared, not just
    // parsed.
    auto address = parse_answer(open(device.host(), device.fingerprint()));
    // RFC 6455's sample key.
    std::string answer =
        raw_exchange(address.port, "\r\n\r\n",
                     "GET " + address.target +
                         " HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\n"
                         "Upgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: zozide://localhost\r\n\r\n");
    // The request has a token list in Connection, another letter case in Upgrade and the app's own
    // origin, and all are accepted. The response must be exactly these lower-case header lines
    // with the accept value for the sample key.
    EXPECT_EQ(answer,
              "HTTP/1.1 101 Switching Protocols\r\nconnection: Upgrade\r\nupgrade: websocket\r\n"
              "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST_F(TunnelTest, LeavesAnythingButTheApplicationsUpgradeUnanswered)
{
    FakeVncDevice device("127.0.2.32");
    auto address = parse_answer(open(device.host(), device.fingerprint()));
    // Builds a well-formed upgrade for a chosen target, with extra header lines placed before the
    // blank line that ends the request.
    auto upgrade = [](const std::string& target, const std::string& extra) {
        return "GET " + target +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
               extra + "\r\n";
    };
    std::string wrong = address.target;
    // Changes only the last character of the secret path, so the wrong target differs from the
    // right one in exactly one place.
    wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"plain HTTP", "GET " + address.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"no secret", upgrade("/", "")},
        {"wrong secret", upgrade(wrong, "")},
        {"secret and a query", upgrade(address.target + "?a=1", "")},
        {"foreign origin", upgrade(address.target, "Origin: https://example.com\r\n")},
        {"two origins", upgrade(address.target, "Origin: zozide://localhost\r\nOrigin: null\r\n")},
        {"bytes after the request", upgrade(address.target, "") + "x"},
        {"too many header lines", upgrade(address.target,
                                          [] {
                                              std::string lines;
                                              for (int i = 0; i < 125; ++i)
                                                  lines += "X-" + std::to_string(i) + ": y\r\n";
                                              return lines;
                                          }())},
        {"header block too large", upgrade(address.target, "X: " + std::string(65536, 'y') + "\r\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each refused request must get no response bytes at all, not even an error status.
        EXPECT_EQ(raw_exchange(address.port, "", c.request), "");
    }
    // None of the refused requests may open a device connection.
    EXPECT_TRUE(device.connections().empty());
}

TEST_F(TunnelTest, ViewerOfADeviceThatIsOffOpensAndThenEnds)
{
    // Nothing listens on this address.
    Viewer viewer(open("127.0.2.33", "f"));
    // The viewer's handshake completes first; when the device cannot be reached, the viewer is
    // dropped without a close frame.
    EXPECT_TRUE(ended_without_close(viewer.read()));
}

// Bytes that show any piece of a message lost, repeated or moved.
std::string patterned(std::size_t size)
{
    std::string bytes(size, '\0');
    // The remainder mod 251, a prime, never lines up with power-of-two buffer or frame sizes, so a
    // lost, repeated or shifted chunk changes the bytes.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

TEST_F(TunnelTest, RelaysEachKindUnchanged)
{
    FakeVncDevice device("127.0.2.34");
    Viewer viewer(open(device.host(), device.fingerprint()));
    const struct {
        const char* name;
        std::string payload;
        bool text;
    } cases[] = {
        {"text", "h\xc3\xa9llo", true},
        {"binary", std::string("\x00\x01\xff", 3), false},
        {"empty binary", "", false},
        {"binary of 3 MiB + 7, every byte different from its neighbours", patterned((3u << 20) + 7), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each payload must come back from the echoing device with the same bytes and the same
        // kind, text or binary.
        viewer.send(c.payload, c.text);
        auto echo = viewer.read();
        ASSERT_FALSE(echo.ec) << echo.ec.message();
        EXPECT_EQ(echo.text, c.text);
        EXPECT_EQ(echo.payload, c.payload);
    }
    auto seen = device.connections().at(0).messages;
    // The device must have seen exactly one message per case, none split or merged on the way.
    ASSERT_EQ(seen.size(), std::size(cases));
    EXPECT_TRUE(seen[0].text);
    // Spot checks that the kind also held on the device side: text for the text case and binary
    // for the empty binary case.
    EXPECT_FALSE(seen[2].text);
}

TEST_F(TunnelTest, DeliversEveryMessageFromTheDeviceWhole)
{
    VncDeviceOptions options;
    options.echo = false;
    // With echo off, the device sends one 10 MiB binary message, a text message in three
    // fragments, and a message in two 9 MiB fragments.
    options.script = {vnc::Binary{std::string(10u << 20, 'b')}, vnc::Fragments{{"frag", "ment", "ed"}, true},
                      vnc::Fragments{{std::string(9u << 20, 'x'), std::string(9u << 20, 'y')}, false}};
    FakeVncDevice device("127.0.2.35", options);
    Viewer viewer(open(device.host(), device.fingerprint()));
    auto big = viewer.read();
    EXPECT_EQ(big.payload.size(), 10u << 20);
    auto fragmented = viewer.read();
    EXPECT_TRUE(fragmented.text);
    EXPECT_EQ(fragmented.payload, "fragmented");
    // The two 9 MiB fragments, 18 MiB in all, must arrive as one message even though the total
    // passes the 16 MiB frame limit tested below.
    EXPECT_EQ(viewer.read().payload.size(), 18u << 20);
}

TEST_F(TunnelTest, EndsWhenAFrameOrMessagePassesTheLimits)
{
    // 16 MiB is the largest frame these cases treat as allowed; each case goes one byte past a
    // limit.
    const std::uint64_t frame_limit = 16u << 20;
    std::string too_long_message;
    // Four full 16 MiB frames make exactly 64 MiB: a binary first frame (opcode 2) and three
    // continuation frames (opcode 0), none of them final.
    for (int i = 0; i < 4; ++i) {
        too_long_message +=
            frame_header(i == 0 ? 0x02 : 0x00, frame_limit, false) + std::string(frame_limit, 'm');
    }
    // A final continuation frame made of 0x80, a length byte of 1 and the byte m. It takes the
    // message to 64 MiB + 1.
    too_long_message += frame_header(0x80, 1, false).substr(0, 1) + std::string(1, '\x01') + "m";
    const struct {
        const char* name;
        const char* host;
        std::string from_device;
        std::string from_viewer;
    } cases[] = {
        {"device frame of 16 MiB + 1", "127.0.2.36", frame_header(0x82, frame_limit + 1, false), ""},
        {"device message of 64 MiB + 1", "127.0.2.37", too_long_message, ""},
        {"viewer frame of 16 MiB + 1", "127.0.2.38", "", frame_header(0x82, frame_limit + 1, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VncDeviceOptions options;
        // The device sends the crafted bytes exactly as given instead of framing them itself.
        if (!c.from_device.empty()) options.script = {vnc::Raw{c.from_device}};
        FakeVncDevice device(c.host, options);
        Viewer viewer(open(device.host(), device.fingerprint()));
        // A viewer-side case first checks that the tunnel relays, then writes the oversized header
        // directly to the TCP socket under the WebSocket stream.
        if (!c.from_viewer.empty()) {
            viewer.send("ready");
            EXPECT_EQ(viewer.read().payload, "ready");
            boost::asio::write(viewer.ws().next_layer(), boost::asio::buffer(c.from_viewer));
        }
        // Passing a limit must drop the viewer without a close frame and also end the device
        // connection.
        EXPECT_TRUE(ended_without_close(viewer.read()));
        EXPECT_TRUE(device.wait(first_ended));
    }
}

TEST_F(TunnelTest, PingIsAnsweredOnEachSideAndForwarded)
{
    VncDeviceOptions options;
    // The text comes after the ping, so reading it shows the ping was handled and forwarded first.
    options.script = {vnc::Ping{"abc"}, vnc::Text{"after"}};
    FakeVncDevice device("127.0.2.39", options);
    Viewer viewer(open(device.host(), device.fingerprint()));
    EXPECT_EQ(viewer.read().payload, "after");
    EXPECT_EQ(viewer.pings, std::vector<std::string>{"abc"});
    // One pong from the tunnel's device connection, one from the viewer.
    EXPECT_TRUE(device.wait([](auto& c) { return c.size() == 1 && c[0].pongs.size() == 2; }));
    // Both pongs must carry the ping's payload unchanged.
    EXPECT_EQ(device.connections()[0].pongs, (std::vector<std::string>{"abc", "abc"}));
}

TEST_F(TunnelTest, ViewerCloseReachesTheDeviceAndEndsTheTunnel)
{
    FakeVncDevice device("127.0.2.40");
    Viewer viewer(open(device.host(), device.fingerprint()));
    viewer.send("x");
    viewer.read();
    viewer.ws().close(websocket::close_reason(websocket::close_code::normal, "bye"));  // waits for the answer
    EXPECT_TRUE(device.wait(first_ended));
    // The device must see the normal code 1000 and the reason exactly as the viewer sent them.
    auto seen = device.connections()[0];
    EXPECT_EQ(seen.close_code, 1000);
    EXPECT_EQ(seen.close_reason, "bye");
}

TEST_F(TunnelTest, DeviceCloseReachesTheViewerWithCodeAndReason)
{
    const struct {
        const char* name;
        const char* host;
        vnc::Step close;
        std::uint16_t code;
        std::string reason;
    } cases[] = {
        {"going away", "127.0.2.41", vnc::Close{1001, "shutting down"}, 1001, "shutting down"},
        {"a code no close may carry", "127.0.2.42", vnc::Raw{std::string("\x88\x02\x03\xed", 4)}, 1002,
         "Protocol violation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VncDeviceOptions options;
        options.script = {c.close};
        FakeVncDevice device(c.host, options);
        Viewer viewer(open(device.host(), device.fingerprint()));
        // The viewer's read may end in its own teardown's error once the
        // tunnel has gone; the close it received stays in reason().
        viewer.read();
        // A valid close is passed on as sent. One with a code a close may not carry reaches the
        // viewer as 1002 with the reason Protocol violation.
        EXPECT_EQ(viewer.ws().reason().code, c.code);
        const auto& why = viewer.ws().reason().reason;
        EXPECT_EQ(std::string(why.data(), why.size()), c.reason);
        EXPECT_TRUE(device.wait(first_ended));
    }
    // The device's own close was answered by the tunnel's device connection.
}

// A close frame's payload: the code, big-endian, then the reason.
std::string close_payload(std::uint16_t code, const std::string& reason = "")
{
    // For example, code 1001 gives the bytes 0x03 0xE9.
    std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    return p + reason;
}

std::string close_frame_from(const std::string& payload, bool masked)
{
    // 0x88 is a final close frame. The payload length fits in the low seven bits of the second
    // byte, which is enough for the short payloads used here.
    std::string frame{'\x88', static_cast<char>((masked ? 0x80 : 0) | payload.size())};
    if (!masked) return frame + payload;
    const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
    frame.append(key, 4);
    // XORs each payload byte with the key byte at i mod 4, as a viewer-to-server frame requires.
    for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return frame;
}

// The next frame on the viewer's own socket, header and payload, as it came.
std::string read_raw_frame(boost::asio::ip::tcp::socket& socket)
{
    // Reads the two header bytes, then takes the payload length from the low seven bits. This
    // handles only an unmasked frame with a payload under 126 bytes.
    std::string head(2, '\0');
    boost::asio::read(socket, boost::asio::buffer(head));
    std::string payload(static_cast<unsigned char>(head[1]) & 0x7f, '\0');
    boost::asio::read(socket, boost::asio::buffer(payload));
    return head + payload;
}

TEST_F(TunnelTest, CloseIsAnsweredAndPassedOnAsReceivedOrAsAProtocolViolation)
{
    // The payload expected in place of any close whose code may not appear in a close frame.
    const std::string violation = close_payload(1002, "Protocol violation");
    const struct {
        const char* name;
        std::string sent;  // the close's payload
        std::string answered;  // the payload of the answer and of the close passed on
    } cases[] = {
        {"code with reason", close_payload(1001, "going away"), close_payload(1001, "going away")},
        {"code alone", close_payload(1000), close_payload(1000)},
        {"empty", "", ""},
        {"1005", close_payload(1005), violation},
        {"1006", close_payload(1006, "x"), violation},
        {"1015", close_payload(1015), violation},
        {"999", close_payload(999), violation},
        {"5000", close_payload(5000, "big"), violation},
    };
    // What the fake device recorded of a close whose payload is `p`.
    auto recorded = [](const std::string& p) {
        // Parses a payload the way the fake device records it: no code when the payload is empty,
        // otherwise the big-endian first two bytes, with the rest as the reason.
        // close_payload(1001, "going away") gives 1001 and "going away".
        std::optional<std::uint16_t> code;
        if (!p.empty()) {
            code = static_cast<std::uint16_t>((static_cast<unsigned char>(p[0]) << 8) |
                                              static_cast<unsigned char>(p[1]));
        }
        return std::make_pair(code, p.size() > 2 ? p.substr(2) : std::string());
    };
    // Each case runs twice, once with the device closing and once with the viewer closing; both
    // directions must give the same bytes.
    for (bool from_device : {true, false}) {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const auto& c = cases[i];
            SCOPED_TRACE(std::string(from_device ? "device" : "viewer") + " closes: " + c.name);
            VncDeviceOptions options;
            if (from_device) options.script = {vnc::Raw{close_frame_from(c.sent, false)}};
            FakeVncDevice device("127.0.2." + std::to_string((from_device ? 60 : 70) + i), options);
            Viewer viewer(open(device.host(), device.fingerprint()));
            auto& socket = viewer.ws().next_layer();
            if (!from_device) {
                viewer.send("ready");
                ASSERT_EQ(viewer.read().payload, "ready");
                // The viewer's close is written masked on the raw socket, so the tunnel sees the
                // payload exactly as crafted, forbidden codes included.
                boost::asio::write(socket, boost::asio::buffer(close_frame_from(c.sent, true)));
            }
            // The viewer's socket carries the close passed on or the answer.
            EXPECT_EQ(read_raw_frame(socket), close_frame_from(c.answered, false));
            // The device got the answer or the close passed on.
            ASSERT_TRUE(device.wait(first_ended));
            auto seen = device.connections()[0];
            // The device's record must equal what the answer frame carried.
            EXPECT_EQ(std::make_pair(seen.close_code, seen.close_reason), recorded(c.answered));
        }
    }
}

TEST_F(TunnelTest, TakesTheDevicesUpgradeAnswerWithinTheHandshakeLimits)
{
    const struct {
        const char* name;
        std::size_t lines;
        std::size_t bytes;
        const char* upgrade;
        bool taken;
    } cases[] = {
        {"60 KiB in 120 header lines", 120, 60 * 1024, "", true},
        {"65,536 bytes in 124 header lines", 124, 65536, "", true},
        {"65,537 bytes", 120, 65537, "", false},
        {"125 header lines", 125, 60 * 1024, "", false},
        {"Upgrade in another letter case", 0, 0, "WebSocket", true},
        {"Upgrade as a list of tokens", 0, 0, "websocket, h2c", false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        VncDeviceOptions options;
        // These options shape the device's upgrade answer. 65,536 bytes and 124 header lines are
        // taken, and one more of either is refused. Upgrade may differ in letter case but may not
        // be a token list.
        options.answer_lines = c.lines;
        options.answer_bytes = c.bytes;
        options.answer_upgrade = c.upgrade;
        FakeVncDevice device("127.0.2." + std::to_string(80 + i), options);
        Viewer viewer(open(device.host(), device.fingerprint()));
        // A taken answer shows as a message going through; a refused one as the viewer ending with
        // no message reaching the device.
        if (c.taken) {
            viewer.send("through");
            EXPECT_EQ(viewer.read().payload, "through");
        } else {
            EXPECT_TRUE(ended_without_close(viewer.read()));
            ASSERT_TRUE(device.wait(first_ended));
            EXPECT_TRUE(device.connections()[0].messages.empty());
        }
    }
}

// The bytes the process's allocator holds for live allocations (not what
// it keeps after a free, which a sanitizer's quarantine makes large).
long long live_heap_bytes()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer runtime reports the bytes of live allocations directly.
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    struct mallinfo2 m = ::mallinfo2();
    // uordblks counts bytes in use on the main heap and hblkhd bytes in mmap'd blocks; together
    // they give the live heap.
    return static_cast<long long>(m.uordblks + m.hblkhd);
#endif
}

TEST_F(TunnelTest, PingFloodWaitsForAViewerThatReadsNothing)
{
#if defined(__SANITIZE_THREAD__)
    // Every frame costs many times more under ThreadSanitizer; the tunnel
    // stops reading the device after about 45,000 pings either way, so fewer
    // still show the wait, and the plain and address trees show the memory.
    constexpr std::size_t count = 60000;
#else
    // 200,000 pings of 125 bytes is about 25 MB of frames. That is far more than the 8 MiB of
    // growth allowed below, so holding them all would fail the test.
    constexpr std::size_t count = 200000;
#endif
    VncDeviceOptions options;
    options.echo = false;
    options.script = {vnc::PingFlood{count, std::string(125, 'p')}};
    FakeVncDevice device("127.0.2.90", options);
    const std::string url = open(device.host(), device.fingerprint());
    // Measured after connect and before the viewer opens, so the growth counts only what the
    // tunnel holds during the flood.
    const long long before = live_heap_bytes();
    Viewer viewer(url);
    // The device floods until its socket is full (the tunnel has stopped
    // reading it) or it is through; either way the tunnel has kept no more
    // than its buffers' worth.
    ASSERT_TRUE(device.wait([](auto& c) { return c.size() == 1 && (c[0].flood_done || c[0].send_blocked); },
                            std::chrono::seconds(60)));
    // Growth under 8 MiB while the viewer reads nothing shows the tunnel stopped reading the
    // device instead of queueing pings.
    const long long grown = live_heap_bytes() - before;
    EXPECT_LT(grown, 8ll << 20) << "pings sent " << device.connections()[0].pings_sent;
    // Then every ping gets through, ahead of the text sent after them, and
    // the device has two pongs for each: its own connection's and the viewer's.
    EXPECT_EQ(viewer.read().payload, "flood over");
    // Once the viewer reads, every ping must still arrive, none dropped.
    EXPECT_EQ(viewer.ping_count, count);
    // Two pongs per ping: for 200,000 pings that is 400,000 in all.
    EXPECT_TRUE(device.wait([](auto& c) { return c[0].pong_count == 2 * count; }, std::chrono::seconds(60)));
}

TEST_F(TunnelTest, DeviceThatBreaksItsConnectionEndsTheViewersWithoutClose)
{
    VncDeviceOptions options;
    options.script = {vnc::Text{"hello"}, vnc::BreakTcp{}};
    FakeVncDevice device("127.0.2.43", options);
    Viewer viewer(open(device.host(), device.fingerprint()));
    EXPECT_EQ(viewer.read().payload, "hello");
    EXPECT_TRUE(ended_without_close(viewer.read()));
}

TEST_F(TunnelTest, MessagesSentWhileTheDeviceConnectionOpensArriveInOrder)
{
    VncDeviceOptions options;
    // The device holds back its upgrade answer until release_upgrade, so the viewer's messages
    // arrive while the device connection is still opening.
    options.hold_upgrade = true;
    FakeVncDevice device("127.0.2.44", options);
    Viewer viewer(open(device.host(), device.fingerprint()));
    const std::vector<std::string> sent = {"1", "22", "333", "4444", "55555"};
    for (const auto& m : sent) viewer.send(m);
    // Releasing only after the device has the request makes sure all five messages were sent
    // before the device answered the upgrade.
    ASSERT_TRUE(device.wait([](auto& c) { return c.size() == 1 && !c[0].upgrade_request.empty(); }));
    device.release_upgrade();
    // Messages queued while the connection opened must reach the device and come back in the order
    // they were sent.
    for (const auto& m : sent) EXPECT_EQ(viewer.read().payload, m);
    auto seen = device.connections()[0].messages;
    ASSERT_EQ(seen.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(seen[i].payload, sent[i]);
}

TEST_F(TunnelTest, SendsNothingToADeviceWithAnotherCertificate)
{
    VncDeviceOptions options;
    // With other_certificate set, the TLS handshake with the device is expected to fail against
    // the stored fingerprint.
    options.other_certificate = true;
    FakeVncDevice device("127.0.2.45", options);
    Viewer viewer(open(device.host(), device.fingerprint()));
    EXPECT_TRUE(ended_without_close(viewer.read()));
    ASSERT_TRUE(device.wait(first_ended));
    auto seen = device.connections()[0];
    EXPECT_TRUE(seen.tls_failed);
    // No bytes after the failed handshake means neither the request nor the token left the tunnel.
    EXPECT_EQ(seen.bytes_after_tls, 0u);
    EXPECT_EQ(seen.upgrade_request, "");
}

TEST_F(TunnelTest, RefusesATokenThatWouldBreakTheRequest)
{
    FakeVncDevice device("127.0.2.46");
    // Tokens with a space, a CR LF followed by a header line, and a tab; each could split or
    // extend the request.
    for (const char* token : {"a b", "a\r\nX-Injected: 1", "tab\there"}) {
        SCOPED_TRACE(token);
        Viewer viewer(open(device.host(), device.fingerprint(), token));
        EXPECT_TRUE(ended_without_close(viewer.read()));
    }
    // One device serves all three tokens and must never see a connection.
    EXPECT_TRUE(device.connections().empty());
}

}  // namespace
}  // namespace zozide::test
