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
// It also lets the relay see one event that Beast does not report: the moment
// a close frame it asked for has been handed to the transport (arm_close_sent),
// so that the tunnel can end without waiting for the answering close; and it
// can swallow Beast's own handshake answer (mute_writes), because the tunnel
// writes the viewer's answer itself.
//
// Beast's teardown after a closing handshake is replaced for this type by one
// that does nothing: the tunnel ends both connections itself, by closing the
// TCP sockets, without a TLS closure alert.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <system_error>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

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
// payloads. Reports a frame whose payload passes `limit` (0: no limit) and
// counts the close frames that have passed whole.
class FrameScanner {
public:
    explicit FrameScanner(std::uint64_t limit) : limit_(limit) {}

    // False when a frame header announces more than the limit.
    bool feed(const unsigned char* p, std::size_t n);
    std::uint64_t closes_done() const { return closes_done_; }

private:
    std::uint64_t limit_;
    std::array<unsigned char, 14> header_{};
    std::size_t have_ = 0;
    std::size_t need_ = 2;
    std::uint64_t remaining_ = 0;
    bool in_close_ = false;
    std::uint64_t closes_done_ = 0;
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
    explicit GuardedStream(Args&&... args) : next_(std::forward<Args>(args)...)
    {
    }

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    // While set, writes complete at once without reaching the transport.
    void mute_writes(bool on) { muted_ = on; }
    // From now on, written bytes are followed as frames.
    void start_frames_out() { watch_out_ = true; }
    // Calls `hook` once, when the next close frame written has passed whole.
    void arm_close_sent(std::function<void()> hook)
    {
        close_hook_ = std::move(hook);
        closes_at_arm_ = out_.closes_done();
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token)
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& buffers) {
                auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
                next_.async_read_some(
                    buffers,
                    boost::asio::bind_executor(ex, [this, buffers, h = std::move(handler)](
                                                       boost::system::error_code ec, std::size_t n) mutable {
                        if (!ec) ec = inspect_in(buffers, n);
                        std::move(h)(ec, ec ? 0 : n);
                    }));
            },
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
    template <class Buffers>
    boost::system::error_code inspect_in(const Buffers& buffers, std::size_t n)
    {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::const_buffer b = *it;
            std::size_t len = std::min(n, b.size());
            n -= len;
            auto* p = static_cast<const unsigned char*>(b.data());
            if (!header_.done()) {
                std::size_t used = 0;
                if (auto ec = header_.feed(p, len, used)) return ec;
                p += used;
                len -= used;
            }
            if (len > 0 && !in_.feed(p, len)) return guard_error::frame_too_large;
        }
        return {};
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
        if (close_hook_ && out_.closes_done() > closes_at_arm_) std::exchange(close_hook_, nullptr)();
    }

    Next next_;
    HeaderScanner header_;
    FrameScanner in_{max_frame_bytes};
    FrameScanner out_{0};
    bool muted_ = false;
    bool watch_out_ = false;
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
