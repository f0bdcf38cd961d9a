/*
 * Serves the fake desktop endpoint. An accept coroutine on the device's io_context takes each TCP
 * connection, appends an empty VncConnection record for it and spawns a Session. The Session
 * completes TLS, reads the upgrade request by hand, optionally holds it, accepts the WebSocket,
 * plays the script and then reads (and echoes) until the peer ends. Sessions change only their own
 * record, through update(), which applies the change under the mutex and wakes wait(). The test's
 * thread reads copies through connections() or blocks in wait(); release_upgrade() reaches the io
 * thread only by posting a timer cancel.
 */
#include "support/fake_vnc_device.hpp"

#include <poll.h>

#include <sstream>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace zozide::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// Errors come back in a tuple instead of being thrown, so each step can stop on a failed operation
// and still record what it saw.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr unsigned short vnc_port = 7900;
using Ws = websocket::stream<asio::ssl::stream<tcp::socket>>;
using namespace asio::experimental::awaitable_operators;

// Gives the answer `lines` header lines and `bytes` bytes in all, by filler
// headers of about equal length.
void shape_answer(websocket::response_type& res, std::size_t lines, std::size_t bytes)
{
    // Set first so that it counts among the existing fields below.
    res.set(beast::http::field::server, "fake");
    // The length of the answer's header as Beast prints it.
    auto size = [&res] {
        std::ostringstream text;
        text << res.base();
        return text.str().size();
    };
    std::size_t fields = static_cast<std::size_t>(std::distance(res.begin(), res.end()));
    std::size_t fillers = lines - fields;
    for (std::size_t i = 0; i < fillers; ++i) res.insert("X-Fill-" + std::to_string(i), "v");
    // These are the bytes still missing once each filler holds a single 'v'; the filler values are
    // then lengthened to cover them.
    std::size_t pad = bytes - size();
    for (std::size_t i = 0; i < fillers; ++i) {
        // Each filler gets an even share, and the last one also takes the remainder: a pad of 10
        // over 3 fillers gives 3, 3 and 4 extra bytes.
        std::size_t extra = pad / fillers + (i + 1 == fillers ? pad % fillers : 0);
        res.set("X-Fill-" + std::to_string(i), "v" + std::string(extra, 'v'));
    }
}

}  // namespace

// The record index stays valid for the whole session because records_ only grows.
struct FakeVncDevice::Session {
    FakeVncDevice& device;
    std::size_t index;

    // Every change goes through the device's lock, so a test never reads a half-made change.
    void record(const std::function<void(VncConnection&)>& change) { device.update(index, change); }

    // One scripted step; false when the connection is over.
    asio::awaitable<bool> play(Ws& ws, const vnc::Step& step)
    {
        // One error holder serves every step kind, so the final co_return reports whether the
        // step's last operation succeeded.
        boost::system::error_code ec;
        if (auto* s = std::get_if<vnc::Text>(&step)) {
            ws.text(true);
            std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(s->payload), use_tuple);
        } else if (auto* s = std::get_if<vnc::Binary>(&step)) {
            ws.binary(true);
            std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(s->payload), use_tuple);
        } else if (auto* s = std::get_if<vnc::Fragments>(&step)) {
            // The first frame fixes the message type, and `fin` is set only on the last part. With
            // auto-fragmenting off, each part goes out as exactly one frame of a single fragmented
            // message.
            ws.text(s->text);
            for (std::size_t i = 0; i < s->parts.size() && !ec; ++i) {
                std::tie(ec, std::ignore) = co_await ws.async_write_some(
                    i + 1 == s->parts.size(), asio::buffer(s->parts[i]), use_tuple);
            }
        } else if (auto* s = std::get_if<vnc::Ping>(&step)) {
            std::tie(ec) = co_await ws.async_ping(websocket::ping_data(s->payload), use_tuple);
        } else if (auto* s = std::get_if<vnc::Close>(&step)) {
            // This waits for the peer's answering close, records the peer's code and reason, and
            // ends the session whatever the result.
            std::tie(ec) = co_await ws.async_close(
                websocket::close_reason(static_cast<websocket::close_code>(s->code), s->reason), use_tuple);
            record_close(ws);
            co_return false;
        } else if (auto* s = std::get_if<vnc::Raw>(&step)) {
            // The bytes go into the TLS stream below the WebSocket layer, so they reach the peer
            // without any framing.
            std::tie(ec, std::ignore) =
                co_await asio::async_write(ws.next_layer(), asio::buffer(s->bytes), use_tuple);
        } else if (auto* s = std::get_if<vnc::Burst>(&step)) {
            // One pattern serves every message: being 251 bytes longer than a message, message m
            // starts at offset m % 251, and its byte i is (m % 251 + i) % 251, which is
            // burst_byte(m, i). For m 3 and i 250 that is pattern[253], which holds 2.
            std::string pattern(s->bytes + 251, '\0');
            for (std::size_t i = 0; i < pattern.size(); ++i)
                pattern[i] = static_cast<char>(vnc::burst_byte(0, i));
            ws.binary(true);
            for (std::size_t m = 0; m < s->count && !ec; ++m) {
                auto payload = asio::buffer(pattern.data() + m % 251, s->bytes);
                std::tie(ec, std::ignore) = co_await ws.async_write(payload, use_tuple);
            }
        } else if (std::holds_alternative<vnc::BreakTcp>(step)) {
            // Closing the socket itself means neither a close frame nor a TLS closure alert is
            // sent.
            beast::get_lowest_layer(ws).close(ec);
            co_return false;
        }
        co_return !ec;
    }

    // Pings go out as fast as the writes complete. After each one, a zero-timeout poll for POLLOUT
    // returns 0 when the socket is not writable, meaning its send buffer is full.
    asio::awaitable<void> flood(Ws& ws, const vnc::PingFlood& f)
    {
        const websocket::ping_data payload(f.payload);
        const int fd = beast::get_lowest_layer(ws).native_handle();
        bool blocked = false;
        for (std::size_t i = 0; i < f.count; ++i) {
            auto [ec] = co_await ws.async_ping(payload, use_tuple);
            if (ec) co_return;
            pollfd p{fd, POLLOUT, 0};
            bool full = ::poll(&p, 1, 0) == 0;
            // Records only on the first full socket, every thousandth ping and the last ping,
            // keeping lock traffic low; once set, `blocked` stays true.
            if ((full && !blocked) || (i + 1) % 1000 == 0 || i + 1 == f.count) {
                blocked = blocked || full;
                record([&](VncConnection& c) {
                    c.pings_sent = i + 1;
                    c.send_blocked = blocked;
                });
            }
        }
        record([](VncConnection& c) { c.flood_done = true; });
        ws.text(true);
        co_await ws.async_write(asio::buffer(std::string_view("flood over")), use_tuple);
    }

    // Reads whole messages until any error, the peer's close included, recording each one. With
    // echo on, the same bytes go back with the same text or binary type.
    asio::awaitable<void> read_loop(Ws& ws)
    {
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, size] = co_await ws.async_read(buffer, use_tuple);
            if (ec) {
                record_close(ws);  // Beast keeps a received close even when its teardown then fails
                break;
            }
            VncMessage message{ws.got_text(), beast::buffers_to_string(buffer.data())};
            record([&](VncConnection& c) { c.messages.push_back(message); });
            if (device.options_.echo) {
                ws.text(message.text);
                auto [wec, written] = co_await ws.async_write(buffer.data(), use_tuple);
                if (wec) break;
            }
            // The buffer is cleared only after the echo, because the echo writes straight from the
            // buffer's data.
            buffer.consume(buffer.size());
        }
    }

    // ws.reason() holds the close frame received from the peer; a code of none means no close
    // frame came. In that case close_code stays unset, while close_reason is still overwritten.
    void record_close(Ws& ws)
    {
        auto reason = ws.reason();
        record([&](VncConnection& c) {
            if (reason.code != websocket::close_code::none) c.close_code = reason.code;
            c.close_reason = std::string(reason.reason.data(), reason.reason.size());
        });
    }

    asio::awaitable<void> run(tcp::socket socket, asio::ssl::context& tls)
    {
        Ws ws(std::move(socket), tls);
        // A failed TLS handshake ends the session with only tls_failed and ended recorded.
        auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
        if (hec) {
            record([](VncConnection& c) { c.tls_failed = c.ended = true; });
            co_return;
        }
        std::string raw;
        // The request is read by hand so that its exact bytes can be recorded. read_until may pull
        // in bytes past the empty line, so bytes_after_tls counts everything read, while
        // upgrade_request keeps only the first n.
        auto [rec, n] = co_await asio::async_read_until(ws.next_layer(), asio::dynamic_buffer(raw),
                                                        "\r\n\r\n", use_tuple);
        record([&](VncConnection& c) {
            c.bytes_after_tls = raw.size();
            if (!rec) c.upgrade_request = raw.substr(0, n);
        });
        if (rec) {
            record([](VncConnection& c) { c.ended = true; });
            co_return;
        }
        if (device.options_.hold_upgrade) {
            // All held sessions wait on one timer that never expires on its own; each cancelled
            // wait rechecks the flag. The check and the start of the wait run on the io thread
            // without yielding, so the posted cancel cannot slip between them.
            auto& hold = *std::static_pointer_cast<asio::steady_timer>(device.hold_);
            while (!device.is_released()) co_await hold.async_wait(use_tuple);
        }
        ws.read_message_max(256u * 1024 * 1024);
        // With auto-fragmenting off, every write is a single frame, which Fragments relies on.
        ws.auto_fragment(false);
        // Only the first 16 pong payloads are kept, but every pong is counted.
        ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) {
                record([&](VncConnection& c) {
                    if (c.pongs.size() < 16) c.pongs.emplace_back(payload);
                    ++c.pong_count;
                });
            }
        });
        const auto& options = device.options_;
        if (options.answer_lines > 0 || !options.answer_upgrade.empty()) {
            // The decorator holds `options` by reference; options_ is declared before io_ and so
            // outlives every session.
            ws.set_option(websocket::stream_base::decorator([&options](websocket::response_type& res) {
                if (!options.answer_upgrade.empty()) res.set(beast::http::field::upgrade, options.answer_upgrade);
                if (options.answer_lines > 0) shape_answer(res, options.answer_lines, options.answer_bytes);
            }));
        }
        // The request already read is handed to accept, so Beast parses it from `raw` rather than
        // reading the socket again.
        auto [aec] = co_await ws.async_accept(asio::buffer(raw), use_tuple);
        bool open = !aec;
        // A lone PingFlood runs together with the read loop, since pongs arrive through the
        // control callback only while a read is pending. Both must finish, and the session then
        // skips the script loop and the final read.
        if (open && options.script.size() == 1 && std::holds_alternative<vnc::PingFlood>(options.script[0])) {
            co_await (flood(ws, std::get<vnc::PingFlood>(options.script[0])) && read_loop(ws));
            open = false;
        }
        for (const auto& step : options.script) {
            if (!open) break;
            open = co_await play(ws, step);
        }
        // Once a script leaves the connection open, the session reads (and echoes) until the peer
        // ends.
        if (open) co_await read_loop(ws);
        record([](VncConnection& c) { c.ended = true; });
    }
};

FakeVncDevice::FakeVncDevice(std::string host, VncDeviceOptions options)
    : host_(std::move(host)), options_(std::move(options)), paired_cert_(make_test_cert())
{
    // With other_certificate set, a second fresh certificate is presented, so it does not match
    // fingerprint().
    presented_cert_ = options_.other_certificate ? make_test_cert() : paired_cert_;
    // start() binds and listens before the thread runs, so connections are accepted as soon as the
    // constructor returns, and a bind failure throws here.
    start();
    thread_ = std::thread([this] { io_.run(); });
}

FakeVncDevice::~FakeVncDevice()
{
    // Stopping the io_context leaves session frames suspended; they are destroyed with io_, which
    // goes before tls_.
    io_.stop();
    thread_.join();
}

bool FakeVncDevice::is_released()
{
    std::lock_guard lock(mutex_);
    return released_;
}

void FakeVncDevice::release_upgrade()
{
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    // The flag is set under the lock first, and the cancel is posted so that it runs on the io
    // thread, which owns the timer.
    asio::post(io_, [this] { std::static_pointer_cast<asio::steady_timer>(hold_)->cancel(); });
}

void FakeVncDevice::start()
{
    // The accept loop and every session share the context through their captures.
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->use_certificate_chain(asio::buffer(presented_cert_.cert_pem));
    tls->use_private_key(asio::buffer(presented_cert_.key_pem), asio::ssl::context::pem);
    tls_ = tls;
    // The expiry is the latest time point, so waits on this timer end only through cancel.
    hold_ = std::make_shared<asio::steady_timer>(io_, std::chrono::steady_clock::time_point::max());

    auto acceptor = std::make_shared<tcp::acceptor>(io_);
    tcp::endpoint endpoint(asio::ip::make_address(host_), vnc_port);
    acceptor->open(endpoint.protocol());
    // Allows the port to be bound again right after an earlier device closed it.
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen();
    acceptor_ = acceptor;

    asio::co_spawn(
        io_,
        [this, acceptor, tls]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
                // Any accept error ends the loop, and no further connections are taken.
                if (ec) co_return;
                std::size_t index;
                {
                    std::lock_guard lock(mutex_);
                    // The record exists before its session starts, so the index is valid for every
                    // update. Waiters are woken so that they see the new connection at once.
                    index = records_.size();
                    records_.emplace_back();
                }
                changed_.notify_all();
                asio::co_spawn(
                    io_,
                    [this, index, tls, s = std::move(socket)]() mutable -> asio::awaitable<void> {
                        Session session{*this, index};
                        co_await session.run(std::move(s), *tls);
                    },
                    asio::detached);
            }
        },
        asio::detached);
}

void FakeVncDevice::update(std::size_t index, const std::function<void(VncConnection&)>& change)
{
    {
        std::lock_guard lock(mutex_);
        // The change runs under the lock, and waiters are woken after it is released.
        change(records_[index]);
    }
    changed_.notify_all();
}

bool FakeVncDevice::wait(const std::function<bool(const std::vector<VncConnection>&)>& done,
                         std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    // The predicate is checked at once and after each wake, always under the lock; false means
    // `limit` passed while it was still false.
    return changed_.wait_for(lock, limit, [&] { return done(records_); });
}

std::vector<VncConnection> FakeVncDevice::connections()
{
    std::lock_guard lock(mutex_);
    // A copy is returned, so the caller can read it without holding the lock.
    return records_;
}

}  // namespace zozide::test
