/*
 * Gives the tunnel tests their fixtures: a paired-device file written into a temporary home, a
 * `connect` call made through the command dispatcher, a blocking WebSocket viewer and a raw TCP
 * exchange. call_connect turns the dispatcher's answer into an address, and parse_answer splits
 * that address into the port and target that Viewer connects to. Both Viewer and raw_exchange set
 * a 30-second send and receive timeout on their socket before they do any I/O.
 */
#include "tunnel/tunnel_test_support.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "commands/dispatch.hpp"
#include "net/tls.hpp"
#include "support/recording_responder.hpp"

namespace zozide::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

void limit_blocking(tcp::socket& socket)
{
    // Thirty seconds and zero microseconds, set on the native descriptor as both the receive and
    // the send timeout.
    timeval limit{30, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

void ConfigFolder::write_nodes(const std::vector<StoredNode>& nodes)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& n : nodes) {
        // Each entry gets the fixed node name "desk", whatever the stored node holds.
        list.push_back(
            {{"host", n.host}, {"token", n.token}, {"node_name", "desk"}, {"fingerprint", n.fingerprint}});
    }
    // Indents by two spaces, so the file reads as {"nodes": [...]} with one object per node.
    write_text(nlohmann::json{{"nodes", list}}.dump(2));
}

void ConfigFolder::write_text(const std::string& text) { test::write_text(home_.nodes_file(), text); }

void ConfigFolder::remove_file()
{
    std::error_code ec;
    // The error_code overload makes removing a file that is already gone a no-op instead of a
    // throw.
    std::filesystem::remove(home_.nodes_file(), ec);
}

void install_tls_provider() { net::install_default_provider(net::builtin_provider()); }

ConnectResult call_connect(const std::string& host)
{
    AnswerBox box;
    // A false return means no handler took the command, which is a different failure from one that
    // answers with an error.
    if (!commands::dispatch_command(make_call("connect", {{"host", host}}, box))) {
        throw std::runtime_error("connect is not dispatched");
    }
    // The answer arrives through the box; an empty result means none came.
    auto answer = box.wait();
    if (!answer) throw std::runtime_error("connect was not answered");
    // On failure the body is the error text, passed on as it is.
    if (!answer->ok) return {false, answer->body};
    return {true, nlohmann::json::parse(answer->body).get<std::string>()};
}

LoopbackAddress parse_answer(const std::string& url)
{
    const std::string prefix = "ws://127.0.0.1:";
    // rfind at position 0 tests only whether the URL starts with the prefix.
    if (url.rfind(prefix, 0) != 0) throw std::runtime_error("unexpected answer " + url);
    std::size_t slash = url.find('/', prefix.size());
    LoopbackAddress address;
    address.port = static_cast<unsigned short>(std::stoi(url.substr(prefix.size(), slash - prefix.size())));
    // With no slash the target defaults to "/"; otherwise it keeps the leading slash, as in
    // "/vnc/a".
    address.target = slash == std::string::npos ? "/" : url.substr(slash);
    return address;
}

Viewer::Viewer(const std::string& url)
{
    auto address = parse_answer(url);
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), address.port));
    limit_blocking(ws_.next_layer());
    // In Beast a limit of 0 means no limit on message size, so large frames are read whole.
    ws_.read_message_max(0);
    // Each send then goes out as a single frame.
    ws_.auto_fragment(false);
    // Installed before the handshake so that pings arriving right after it are counted; only the
    // first 16 payloads are kept, but every ping adds to the count.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        if (kind != websocket::frame_type::ping) return;
        if (pings.size() < 16) pings.emplace_back(payload);
        ++ping_count;
    });
    ws_.handshake("127.0.0.1", address.target);
}

ReadResult Viewer::read()
{
    beast::flat_buffer buffer;
    ReadResult r;
    ws_.read(buffer, r.ec);
    // got_text reports the opcode of the message just read, so it is only meaningful when ec is
    // clear.
    r.text = ws_.got_text();
    r.payload = beast::buffers_to_string(buffer.data());
    return r;
}

void Viewer::send(const std::string& payload, bool text)
{
    ws_.text(text);
    ws_.write(asio::buffer(payload));
}

bool ended_without_close(const ReadResult& r)
{
    // Covers the ways a peer can drop the TCP connection without first sending a WebSocket close
    // frame.
    return r.ec == asio::error::eof || r.ec == asio::error::connection_reset ||
           r.ec == beast::http::error::end_of_stream;
}

std::string raw_exchange(unsigned short port, const std::string& until, const std::string& bytes)
{
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    limit_blocking(socket);
    asio::write(socket, asio::buffer(bytes));
    std::string answer;
    boost::system::error_code ec;
    if (!until.empty()) {
        // read_until can read past the delimiter into the buffer; n counts only up to and
        // including it.
        std::size_t n = asio::read_until(socket, asio::dynamic_buffer(answer), until, ec);
        // On error, such as the peer closing before the delimiter, whatever arrived is returned
        // untrimmed.
        return ec ? answer : answer.substr(0, n);
    }
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    // Without a delimiter, the peer has to close the connection; any other outcome, including a
    // timeout, throws.
    if (ec != asio::error::eof && ec != asio::error::connection_reset) {
        throw std::runtime_error("connection not closed: " + ec.message());
    }
    return answer;
}

}  // namespace zozide::test
