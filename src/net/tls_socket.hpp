// TlsSocket: the client side of a TLS connection, straight on a non-blocking
// TCP socket. OpenSSL reads and writes the socket itself, through a small BIO
// of ours (send with MSG_NOSIGNAL, recv), so received bytes go from the kernel
// into OpenSSL's record buffer and are decrypted into the caller's buffer, and
// written bytes are encrypted into OpenSSL's record buffer and sent from there,
// without the two copies through memory BIOs that asio::ssl::stream makes.
// Readiness is awaited through the socket's reactor.
//
// An AsyncStream (for Beast): async_read_some, async_write_some, plus the
// client handshake. Like any Asio I/O object it is used on one thread at a
// time (its owner's worker); one read and one write may be pending at once.
// Once the TCP socket is closed, its old descriptor number, which the system
// may already have handed to another socket, is never read or written.
//
// Error codes are the ones asio::ssl::stream gives: an OpenSSL error in the
// SSL category, asio::error::eof after the peer's closure alert,
// asio::ssl::error::stream_truncated when the TCP connection ends without one.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <cstddef>
#include <iterator>
#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace zozide::net {

class TlsSocket {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using next_layer_type = boost::asio::ip::tcp::socket;

    // A client connection on `socket` with the settings of `ctx` (its
    // certificate check included); the SSL object takes its own reference on
    // the context. Throws std::runtime_error when OpenSSL cannot make it.
    TlsSocket(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx);
    TlsSocket(const TlsSocket&) = delete;
    TlsSocket& operator=(const TlsSocket&) = delete;

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    next_layer_type& next_layer() noexcept { return socket_; }
    SSL* native_handle() noexcept { return ssl_.get(); }

    // What one attempt of an OpenSSL call came to.
    enum class Want { nothing, read, write };
    struct Attempt {
        Want want = Want::nothing;
        boost::system::error_code ec;
        std::size_t bytes = 0;
    };
    Attempt try_handshake();
    // Decrypts as much as is ready into `buffer`, up to its size.
    Attempt try_read(boost::asio::mutable_buffer buffer);
    // Encrypts and sends as much of `buffer` as the socket takes.
    Attempt try_write(boost::asio::const_buffer buffer);

    template <class Token>
    auto async_handshake(Token&& token)
    {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(
            make_op<false>([this] { return try_handshake(); }), token, socket_);
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token)
    {
        boost::asio::mutable_buffer first;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            first = *it;
            if (first.size() > 0) break;
        }
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            make_op<true>([this, first] { return try_read(first); }), token, socket_);
    }

    // Small pieces (a frame header before its payload) are joined into one
    // record of up to 16 KiB rather than sent as records of their own.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token)
    {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            make_op<true>([this, buffers] { return try_write(linearise(buffers)); }), token, socket_);
    }

private:
    struct SslDeleter {
        void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
    };

    // One operation: try, wait for the readiness that OpenSSL asks for, try
    // again. A result found at the first try is posted, never delivered from
    // inside the initiating call.
    template <bool WithBytes, class Try>
    struct Op {
        TlsSocket& owner;
        Try attempt;
        Attempt result{};
        enum class Stage { first, waiting, posted } stage = Stage::first;

        template <class Self>
        void operator()(Self& self, boost::system::error_code wait_error = {})
        {
            if (stage != Stage::posted) {
                if (wait_error) {
                    result = Attempt{Want::nothing, wait_error, 0};
                } else {
                    result = attempt();
                    if (result.want != Want::nothing) {
                        stage = Stage::waiting;
                        auto kind = result.want == Want::read ? boost::asio::ip::tcp::socket::wait_read
                                                              : boost::asio::ip::tcp::socket::wait_write;
                        return owner.socket_.async_wait(kind, std::move(self));
                    }
                    if (stage == Stage::first) {
                        stage = Stage::posted;
                        return boost::asio::post(owner.get_executor(), std::move(self));
                    }
                }
            }
            if constexpr (WithBytes) self.complete(result.ec, result.bytes);
            else self.complete(result.ec);
        }
    };

    template <bool WithBytes, class Try>
    Op<WithBytes, Try> make_op(Try attempt)
    {
        return Op<WithBytes, Try>{*this, std::move(attempt)};
    }

    template <class ConstBuffers>
    boost::asio::const_buffer linearise(const ConstBuffers& buffers)
    {
        auto it = boost::asio::buffer_sequence_begin(buffers);
        auto end = boost::asio::buffer_sequence_end(buffers);
        while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
        if (it == end) return {};
        boost::asio::const_buffer first = *it;
        if (first.size() >= staging_.size() || std::next(it) == end) return first;
        std::size_t n = boost::asio::buffer_copy(boost::asio::buffer(staging_), buffers);
        return boost::asio::buffer(staging_.data(), n);
    }

    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<SSL, SslDeleter> ssl_;
    std::array<unsigned char, 16384> staging_{};
};

}  // namespace zozide::net
