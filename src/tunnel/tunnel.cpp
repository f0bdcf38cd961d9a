#include "tunnel/tunnel.hpp"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include "tunnel/device_connection.hpp"
#include "tunnel/viewer_handshake.hpp"

namespace zozide::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A wake-up for one waiting activity: a timer that never expires by itself
// and is cancelled to wake its waiter. Used on the tunnel's worker only.
class Signal {
public:
    explicit Signal(const asio::any_io_executor& ex)
        : timer_(ex, std::chrono::steady_clock::time_point::max())
    {
    }
    asio::awaitable<void> wait()
    {
        timer_.expires_at(std::chrono::steady_clock::time_point::max());
        co_await timer_.async_wait(use_tuple);
    }
    void notify() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

struct Control {
    bool ping = false;  // else a pong
    websocket::ping_data payload;
};

// What one direction's two activities share. The source's reads are paused
// while a control frame waits or is being written, and each read hands Beast
// at most one control frame, so one slot is all the direction needs.
struct Direction {
    explicit Direction(const asio::any_io_executor& ex) : work(ex), drained(ex) {}
    std::optional<Control> waiting;
    bool writing = false;
    Signal work;  // the control writer waits here for queued frames
    Signal drained;  // the reader waits here for an empty queue
};

class Relay {
public:
    Relay(ViewerStream& viewer, DeviceStream& device, const asio::any_io_executor& ex)
        : viewer_(viewer), device_(device), to_device_(ex), to_viewer_(ex)
    {
    }

    asio::awaitable<void> run()
    {
        queue_controls(viewer_, to_device_);
        queue_controls(device_, to_viewer_);
        co_await (read_side(viewer_, device_, to_device_) && control_side(viewer_, device_, to_device_) &&
                  read_side(device_, viewer_, to_viewer_) && control_side(device_, viewer_, to_viewer_));
    }

private:
    // Closes both TCP connections; every pending operation then completes.
    void end()
    {
        if (ended_) return;
        ended_ = true;
        boost::system::error_code ignored;
        beast::get_lowest_layer(viewer_).close(ignored);
        beast::get_lowest_layer(device_).close(ignored);
        viewer_.next_layer().resume_reads();
        device_.next_layer().resume_reads();
        for (Direction* d : {&to_device_, &to_viewer_}) {
            d->work.notify();
            d->drained.notify();
        }
    }

    template <class Source>
    void queue_controls(Source& source, Direction& d)
    {
        source.control_callback([this, &source, &d](websocket::frame_type kind, beast::string_view payload) {
            if (ended_ || kind == websocket::frame_type::close) return;
            d.waiting = Control{kind == websocket::frame_type::ping, websocket::ping_data(payload)};
            source.next_layer().pause_reads();
            d.work.notify();
        });
    }

    asio::awaitable<void> wait_drained(Direction& d)
    {
        while (!ended_ && (d.writing || d.waiting)) co_await d.drained.wait();
    }

    template <class Source, class Sink>
    asio::awaitable<void> read_side(Source& source, Sink& sink, Direction& d)
    {
        beast::flat_buffer message;
        for (;;) {
            auto [ec, n] = co_await source.async_read(message, use_tuple);
            if (ended_) break;
            if (ec) {
                // A close, answered already on its own connection; passed on
                // as it was answered.
                if (ec != websocket::error::closed && ec != websocket::error::bad_close_code) break;
                const CloseMessage& close = source.next_layer().received_close();
                websocket::close_reason reason;
                if (close.code) {
                    reason = websocket::close_reason(static_cast<websocket::close_code>(*close.code), close.reason);
                }
                co_await wait_drained(d);
                if (ended_) break;
                sink.next_layer().arm_close_sent([this] { end(); });
                co_await sink.async_close(reason, use_tuple);
                break;
            }
            co_await wait_drained(d);
            if (ended_) break;
            sink.text(source.got_text());
            auto [wec, written] = co_await sink.async_write(message.data(), use_tuple);
            message.consume(message.size());
            if (wec || ended_) break;
        }
        end();
    }

    template <class Source, class Sink>
    asio::awaitable<void> control_side(Source& source, Sink& sink, Direction& d)
    {
        while (!ended_) {
            if (!d.waiting) {
                co_await d.work.wait();
                continue;
            }
            Control frame = *std::exchange(d.waiting, std::nullopt);
            d.writing = true;
            auto [ec] = frame.ping ? co_await sink.async_ping(frame.payload, use_tuple)
                                   : co_await sink.async_pong(frame.payload, use_tuple);
            d.writing = false;
            source.next_layer().resume_reads();
            d.drained.notify();
            if (ec) break;
        }
        end();
    }

    ViewerStream& viewer_;
    DeviceStream& device_;
    Direction to_device_;
    Direction to_viewer_;
    bool ended_ = false;
};

}  // namespace

asio::awaitable<Expected<void>> run_tunnel(tcp::socket socket, std::string host, std::string token,
                                           std::string fingerprint, std::string target)
{
    auto ex = co_await asio::this_coro::executor;
    ViewerStream viewer(std::move(socket));
    apply_websocket_limits(viewer);
    if (auto accepted = co_await accept_viewer(viewer, target); !accepted) co_return accepted;

    // Nothing is read from the viewer while the device connection opens:
    // what it sends meanwhile waits in the viewer connection.
    const std::string url = device_url(host, token);
    auto device = co_await open_device(url, std::move(fingerprint));
    if (!device) co_return make_error("gateway tunnel: " + device.error());

    Relay relay(viewer, (*device)->ws, ex);
    co_await relay.run();
    co_return Expected<void>{};
}

}  // namespace zozide::tunnel
