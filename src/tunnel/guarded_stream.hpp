// GuardedStream: the byte layer under each of the tunnel's two WebSocket
// connections. Beast's websocket::stream sits on top of it; it sits on the TCP
// socket (viewer) or the TLS socket (device). Used only on the owning tunnel's
// worker thread, like the stream it wraps.
//
// It watches the bytes that pass and enforces the limits that Beast has no
// setting for:
// - the opening handshake: the header block read must be complete within
//   65,536 bytes, 124 header lines and 512 reads, and after the 64th read the
//   reads must average at least 128 bytes;
// - every frame read after the handshake: at most 16 MiB of payload, judged
//   from the frame header before the payload is read.
// A breach fails the read with a guard_error.
//
// A read hands up at most one header block or one control frame at its end:
// bytes that came after either wait here for the next read. So Beast, which
// answers pings and hands control frames to its callback from what it has
// read, never holds a second control frame, and a relay that stops the reads
// (pause_reads) stops the source at once.
//
// It owns the close answer: Beast answers a received close with a frame of
// its own (the code alone, 1000 for none); the first close frame written
// after a close has come in is replaced, on its way to the transport, by the
// answer that close_answer gives for the close received.
//
// It also lets the relay see one event that Beast does not report: the moment
// a close frame it asked for has been handed to the transport (arm_close_sent),
// so that the tunnel can end without waiting for the answering close; it can
// swallow Beast's own handshake writes (mute_writes) and hand Beast bytes
// before the transport's (replay), because the tunnel does both handshakes
// itself.
//
// Beast's teardown after a closing handshake is replaced for this type by one
// that does nothing: the tunnel ends both connections itself, by closing the
// TCP sockets, without a TLS closure alert.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include "tunnel/close_frame.hpp"

namespace zozide::tunnel {

enum class guard_error {
    handshake_too_large = 1,
    too_many_header_lines,
    handshake_too_slow,
    frame_too_large,
};

const boost::system::error_category& guard_category();

inline boost::system::error_code make_error_code(guard_error e)
{
    return {static_cast<int>(e), guard_category()};
}

}  // namespace zozide::tunnel

template <>
struct boost::system::is_error_code_enum<zozide::tunnel::guard_error> : std::true_type {
};

namespace zozide::tunnel {

inline constexpr std::uint64_t max_frame_bytes = 16u * 1024 * 1024;
inline constexpr std::size_t max_handshake_bytes = 65536;
inline constexpr std::size_t max_header_lines = 124;
inline constexpr std::size_t max_handshake_reads = 512;
inline constexpr std::size_t slow_read_grace = 64;
inline constexpr std::size_t min_average_read = 128;

// Follows WebSocket frame boundaries in a byte stream: reads headers, skips
// payloads. Reports a frame whose payload passes `limit` (0: no limit),
// counts the close frames that have passed whole and keeps the payload of the
// last (unmasked, its first 126 bytes: enough to tell one too long).
class FrameScanner {
public:
    FrameScanner(std::uint64_t limit, bool stop_after_control) : limit_(limit), stop_(stop_after_control) {}

    struct Fed {
        bool ok = true;  // false: a frame header announced more than the limit
        std::size_t used = 0;  // less than given when a control frame ended there and `stop_after_control`
    };
    Fed feed(const unsigned char* p, std::size_t n);
    bool at_boundary() const { return have_ == 0 && remaining_ == 0; }
    std::uint64_t closes_done() const { return closes_done_; }
    const std::string& last_close_payload() const { return close_payload_; }

private:
    bool frame_ended();  // true when the scan stops there

    std::uint64_t limit_;
    bool stop_;
    std::array<unsigned char, 14> header_{};
    std::size_t have_ = 0;
    std::size_t need_ = 2;
    std::uint64_t remaining_ = 0;
    bool control_ = false;
    bool in_close_ = false;
    bool masked_ = false;
    std::array<unsigned char, 4> key_{};
    std::uint64_t closes_done_ = 0;
    std::string close_payload_;
};

// Counts the bytes, lines and reads of an HTTP header block until its empty
// line, under the handshake limits.
class HeaderScanner {
public:
    // Scans one read's bytes. Gives the number of bytes that belong to the
    // header block (all of `n` while it goes on), or a guard error.
    boost::system::error_code feed(const unsigned char* p, std::size_t n, std::size_t& used);
    bool done() const { return done_; }

private:
    std::size_t bytes_ = 0;
    std::size_t reads_ = 0;
    std::size_t lines_ = 0;  // lines ended so far, the request or status line included
    std::size_t line_length_ = 0;
    bool cr_ = false;
    bool done_ = false;
};

template <class Next>
class GuardedStream {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit GuardedStream(Args&&... args) : next_(std::forward<Args>(args)...), gate_(next_.get_executor())
    {
    }

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    // While set, writes complete at once without reaching the transport.
    void mute_writes(bool on) { muted_ = on; }
    // The next reads hand up `bytes`, unexamined, before anything else.
    void replay(std::string bytes) { replay_ = std::move(bytes); }
    // Bytes read from the transport and not yet handed up.
    bool has_pending_input() const { return !stash_.empty(); }
    // From now on, written bytes are followed as frames.
    void start_frames_out() { watch_out_ = true; }
    // Close answers are masked: this is the client's side.
    void mask_close_answers() { mask_answers_ = true; }
    // Calls `hook` once, when the next close frame written has passed whole.
    void arm_close_sent(std::function<void()> hook)
    {
        close_hook_ = std::move(hook);
        closes_at_arm_ = out_.closes_done();
    }
    // A read started while paused waits for resume_reads.
    void pause_reads() { paused_ = true; }
    void resume_reads()
    {
        paused_ = false;
        gate_.cancel();
    }
    // The close last received, as it is answered and handed up.
    const CloseMessage& received_close() const { return received_close_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token)
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& buffers) { start_read(std::move(handler), buffers); },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token)
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& buffers) {
                auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
                if (muted_) {
                    std::size_t n = boost::asio::buffer_size(buffers);
                    boost::asio::post(ex, [h = std::move(handler), n]() mutable {
                        std::move(h)(boost::system::error_code{}, n);
                    });
                    return;
                }
                if (std::size_t replaced = close_to_answer(buffers)) {
                    answer_out_ = close_frame(received_close_, mask_answers_);
                    out_.feed(reinterpret_cast<const unsigned char*>(answer_out_.data()), answer_out_.size());
                    boost::asio::async_write(
                        next_, boost::asio::buffer(answer_out_),
                        boost::asio::bind_executor(ex, [this, replaced, h = std::move(handler)](
                                                           boost::system::error_code ec, std::size_t) mutable {
                            if (!ec) check_close_hook();
                            std::move(h)(ec, ec ? 0 : replaced);
                        }));
                    return;
                }
                next_.async_write_some(
                    buffers,
                    boost::asio::bind_executor(ex, [this, buffers, h = std::move(handler)](
                                                       boost::system::error_code ec, std::size_t n) mutable {
                        if (watch_out_) inspect_out(buffers, n);
                        std::move(h)(ec, n);
                    }));
            },
            token, buffers);
    }

private:
    template <class Handler, class MutableBuffers>
    void start_read(Handler handler, const MutableBuffers& buffers)
    {
        auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
        if (paused_) {
            gate_.expires_at(std::chrono::steady_clock::time_point::max());
            gate_.async_wait(boost::asio::bind_executor(
                ex, [this, buffers, h = std::move(handler)](boost::system::error_code) mutable {
                    start_read(std::move(h), buffers);
                }));
            return;
        }
        if (!replay_.empty() || !stash_.empty()) {
            boost::system::error_code ec;
            std::size_t n = 0;
            if (!replay_.empty()) {
                n = boost::asio::buffer_copy(buffers, boost::asio::buffer(replay_));
                replay_.erase(0, n);
            } else {
                n = boost::asio::buffer_copy(buffers, boost::asio::buffer(stash_));
                std::tie(ec, n) = inspect_in(buffers, n);
                if (!ec) stash_.erase(0, n);
            }
            boost::asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, ec ? 0 : n); });
            return;
        }
        next_.async_read_some(
            buffers, boost::asio::bind_executor(ex, [this, buffers, h = std::move(handler)](
                                                        boost::system::error_code ec, std::size_t n) mutable {
                std::size_t used = 0;
                if (!ec) std::tie(ec, used) = inspect_in(buffers, n);
                if (!ec && used < n) {
                    boost::beast::buffers_suffix<MutableBuffers> rest(buffers);
                    rest.consume(used);
                    stash_.resize(n - used);
                    boost::asio::buffer_copy(boost::asio::buffer(stash_), rest, n - used);
                }
                std::move(h)(ec, ec ? 0 : used);
            }));
    }

    // Examines the first `n` bytes read; gives how many of them are handed
    // up now.
    template <class Buffers>
    std::pair<boost::system::error_code, std::size_t> inspect_in(const Buffers& buffers, std::size_t n)
    {
        std::size_t used_total = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::const_buffer b = *it;
            std::size_t len = std::min(n, b.size());
            n -= len;
            auto* p = static_cast<const unsigned char*>(b.data());
            if (!header_.done()) {
                std::size_t used = 0;
                if (auto ec = header_.feed(p, len, used)) return {ec, 0};
                used_total += used;
                if (header_.done()) break;
                continue;
            }
            std::uint64_t closes = in_.closes_done();
            auto fed = in_.feed(p, len);
            if (!fed.ok) return {guard_error::frame_too_large, 0};
            used_total += fed.used;
            if (in_.closes_done() != closes) {
                received_close_ = close_answer(in_.last_close_payload());
                answer_due_ = true;
            }
            if (fed.used < len) break;
        }
        return {{}, used_total};
    }

    // The size of the close frame that `buffers` hold, to be replaced by the
    // answer; 0 when they hold something else or no answer is due.
    template <class Buffers>
    std::size_t close_to_answer(const Buffers& buffers)
    {
        if (!answer_due_ || !watch_out_ || !out_.at_boundary()) return 0;
        std::array<unsigned char, 14> head{};
        std::size_t have = boost::asio::buffer_copy(boost::asio::buffer(head), buffers);
        if (have < 2 || head[0] != 0x88) return 0;
        std::size_t len = head[1] & 0x7f;
        if (len > 125) return 0;
        std::size_t total = 2 + ((head[1] & 0x80) ? 4 : 0) + len;
        if (boost::asio::buffer_size(buffers) != total) return 0;
        answer_due_ = false;
        return total;
    }

    template <class Buffers>
    void inspect_out(const Buffers& buffers, std::size_t n)
    {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::const_buffer b = *it;
            std::size_t len = std::min(n, b.size());
            n -= len;
            out_.feed(static_cast<const unsigned char*>(b.data()), len);
        }
        check_close_hook();
    }

    void check_close_hook()
    {
        if (close_hook_ && out_.closes_done() > closes_at_arm_) std::exchange(close_hook_, nullptr)();
    }

    Next next_;
    HeaderScanner header_;
    FrameScanner in_{max_frame_bytes, true};
    FrameScanner out_{0, false};
    std::string stash_;  // read, not examined, not yet handed up
    std::string replay_;
    bool paused_ = false;
    boost::asio::steady_timer gate_;
    bool muted_ = false;
    bool watch_out_ = false;
    bool mask_answers_ = false;
    bool answer_due_ = false;
    CloseMessage received_close_;
    std::string answer_out_;
    std::function<void()> close_hook_;
    std::uint64_t closes_at_arm_ = 0;
};

// Beast's teardown customisation point, found by argument-dependent lookup.
template <class Next>
void teardown(boost::beast::role_type, GuardedStream<Next>&, boost::system::error_code& ec)
{
    ec = {};
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type, GuardedStream<Next>& stream, Handler&& handler)
{
    auto ex = boost::asio::get_associated_executor(handler, stream.get_executor());
    boost::asio::post(
        ex, [h = std::forward<Handler>(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
}

}  // namespace zozide::tunnel
