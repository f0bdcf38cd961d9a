// A fake device's desktop endpoint for tests and benchmarks: wss on
// {host}:7900, path /ws/vnc, with a fresh self-signed certificate. Each
// connection runs a script: optional scripted frames first, then echo (every
// message sent back as it came) until the peer ends. Everything the device
// saw is recorded per connection. Runs on a thread of its own; the records
// are read under a lock from the test's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/test_cert.hpp"

namespace zozide::test {

namespace vnc {
struct Text { std::string payload; };
struct Binary { std::string payload; };
struct Fragments { std::vector<std::string> parts; bool text = false; };  // one message in several frames
struct Ping { std::string payload; };
struct Close { std::uint16_t code; std::string reason; };  // then waits for the answering close
struct Raw { std::string bytes; };  // written as they stand, past the WebSocket layer
struct BreakTcp {};  // closes the TCP connection: no close frame, no TLS closure alert
// `count` binary messages of `bytes` each; byte i of message m is burst_byte(m, i).
struct Burst { std::size_t count; std::size_t bytes; };
// `count` pings, as fast as the connection takes them, while the device reads
// alongside; then the text "flood over". Must be the script's only step.
struct PingFlood { std::size_t count; std::string payload; };
using Step = std::variant<Text, Binary, Fragments, Ping, Close, Raw, BreakTcp, Burst, PingFlood>;
inline unsigned char burst_byte(std::size_t message, std::size_t i)
{
    return static_cast<unsigned char>((message + i) % 251);
}
}  // namespace vnc

struct VncMessage {
    bool text = false;
    std::string payload;
};

// What one connection of the device saw.
struct VncConnection {
    bool tls_failed = false;
    std::string upgrade_request;  // the request's bytes up to its empty line
    std::size_t bytes_after_tls = 0;
    std::vector<VncMessage> messages;
    std::vector<std::string> pongs;  // the payloads of the first 16 pongs
    std::size_t pong_count = 0;
    // A ping flood: pings handed to the transport so far (counted in
    // thousands, and at the end), and whether the socket was ever found
    // full after one.
    std::size_t pings_sent = 0;
    bool flood_done = false;
    bool send_blocked = false;
    std::optional<std::uint16_t> close_code;  // of the close it received
    std::string close_reason;
    bool ended = false;  // its connection is over
};

struct VncDeviceOptions {
    std::vector<vnc::Step> script;  // sent right after the handshake
    bool echo = true;
    bool other_certificate = false;  // presents a certificate other than fingerprint()'s
    bool hold_upgrade = false;  // answers the upgrade only after release_upgrade()
    // The upgrade answer: with `answer_lines` header lines and `answer_bytes`
    // bytes in all (its empty line included), when set; with this Upgrade
    // value, when not empty.
    std::size_t answer_lines = 0;
    std::size_t answer_bytes = 0;
    std::string answer_upgrade;
};

class FakeVncDevice {
public:
    explicit FakeVncDevice(std::string host, VncDeviceOptions options = {});
    ~FakeVncDevice();
    FakeVncDevice(const FakeVncDevice&) = delete;
    FakeVncDevice& operator=(const FakeVncDevice&) = delete;

    const std::string& host() const { return host_; }
    // The fingerprint a pairing would have stored for this device.
    const std::string& fingerprint() const { return paired_cert_.fingerprint; }
    void release_upgrade();

    // Waits until `done` holds for the connections so far (or `limit`).
    bool wait(const std::function<bool(const std::vector<VncConnection>&)>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(30));
    std::vector<VncConnection> connections();

private:
    struct Session;
    void start();
    bool is_released();
    void update(std::size_t index, const std::function<void(VncConnection&)>& change);

    std::string host_;
    VncDeviceOptions options_;
    TestCert paired_cert_;
    TestCert presented_cert_;
    std::shared_ptr<void> tls_;  // destroyed after io_, whose handlers may still hold streams
    boost::asio::io_context io_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<VncConnection> records_;
    bool released_ = false;
    std::shared_ptr<void> acceptor_;
    std::shared_ptr<void> hold_;
    std::thread thread_;

    friend struct Session;
};

}  // namespace zozide::test
