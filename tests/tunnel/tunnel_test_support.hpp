// Helpers of the tunnel tests: a paired-device file in a temporary
// configuration folder, `connect` calls, and blocking viewer clients with a
// generous receive limit, so that a fault fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "support/temp_home.hpp"

namespace zozide::test {

struct StoredNode {
    std::string host;
    std::string token;
    std::string fingerprint;
};

// A throw-away home whose paired-device file the test writes.
class ConfigFolder {
public:
    void write_nodes(const std::vector<StoredNode>& nodes);
    void write_text(const std::string& text);
    void remove_file();

private:
    TempHome home_;
};

// Installs the built-in TLS provider once per process.
void install_tls_provider();

// Calls `connect` through the dispatcher; the answer's text, or the error.
struct ConnectResult {
    bool ok = false;
    std::string text;  // the address, or the error text
};
ConnectResult call_connect(const std::string& host);

// "ws://127.0.0.1:{port}/{path}" split.
struct LoopbackAddress {
    unsigned short port = 0;
    std::string target;
};
LoopbackAddress parse_answer(const std::string& url);

struct ReadResult {
    boost::system::error_code ec;
    bool text = false;
    std::string payload;
};

// A viewer: a WebSocket client on the loopback endpoint.
class Viewer {
public:
    explicit Viewer(const std::string& url);
    ReadResult read();
    void send(const std::string& payload, bool text = false);
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& ws() { return ws_; }
    std::vector<std::string> pings;  // payloads of the first 16 pings it received
    std::size_t ping_count = 0;

private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
};

// True when the read ended the connection without a close frame.
bool ended_without_close(const ReadResult& r);

// Sends `bytes` on a plain TCP connection to the port and gives what comes
// back: up to and including `until`, or (`until` empty) everything until the
// connection closes.
std::string raw_exchange(unsigned short port, const std::string& until, const std::string& bytes);

}  // namespace zozide::test
