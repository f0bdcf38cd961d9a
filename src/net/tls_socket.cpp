#include "net/tls_socket.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace zozide::net {

namespace {

namespace asio = boost::asio;

// The BIO under every TlsSocket: its data is the socket, which it reads and
// writes without blocking and without SIGPIPE. The descriptor is asked of the
// socket at every call, so a closed socket's (-1) reaches no file at all.
int bio_write(BIO* bio, const char* data, int length)
{
    auto* socket = static_cast<asio::ip::tcp::socket*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    ssize_t n = ::send(socket->native_handle(), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int length)
{
    auto* socket = static_cast<asio::ip::tcp::socket*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    ssize_t n = ::recv(socket->native_handle(), data, static_cast<std::size_t>(length), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

long bio_ctrl(BIO*, int command, long, void*)
{
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

// Made once and kept for the life of the process, like OpenSSL's own methods.
BIO_METHOD* socket_method()
{
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zozide socket");
        if (m == nullptr || BIO_meth_set_write(m, bio_write) != 1 || BIO_meth_set_read(m, bio_read) != 1 ||
            BIO_meth_set_ctrl(m, bio_ctrl) != 1 || BIO_meth_set_create(m, bio_create) != 1) {
            throw std::runtime_error("TLS socket BIO cannot be made");
        }
        return m;
    }();
    return method;
}

}  // namespace

TlsSocket::TlsSocket(asio::ip::tcp::socket socket, SSL_CTX* ctx) : socket_(std::move(socket)), ssl_(SSL_new(ctx))
{
    if (!ssl_) throw std::runtime_error("TLS connection cannot be made");
    BIO* bio = BIO_new(socket_method());
    if (bio == nullptr) throw std::runtime_error("TLS connection cannot be made");
    BIO_set_data(bio, &socket_);
    SSL_set_bio(ssl_.get(), bio, bio);  // the SSL object owns the BIO now
    SSL_set_connect_state(ssl_.get());
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Read whatever the socket holds, several records at a time.
    SSL_set_read_ahead(ssl_.get(), 1);
    SSL_set_default_read_buffer_len(ssl_.get(), 64 * 1024);
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
}

namespace {

// The outcome of an OpenSSL call that returned `ok` (1 on success).
TlsSocket::Attempt outcome(SSL* ssl, int ok, std::size_t bytes)
{
    using Want = TlsSocket::Want;
    if (ok == 1) return {Want::nothing, {}, bytes};
    int saved_errno = errno;
    switch (SSL_get_error(ssl, ok)) {
    case SSL_ERROR_WANT_READ: return {Want::read, {}, 0};
    case SSL_ERROR_WANT_WRITE: return {Want::write, {}, 0};
    case SSL_ERROR_ZERO_RETURN: return {Want::nothing, asio::error::eof, 0};
    case SSL_ERROR_SYSCALL:
        if (unsigned long e = ERR_get_error(); e != 0) {
            return {Want::nothing, {static_cast<int>(e), asio::error::get_ssl_category()}, 0};
        }
        if (saved_errno != 0) return {Want::nothing, {saved_errno, boost::system::system_category()}, 0};
        return {Want::nothing, asio::ssl::error::stream_truncated, 0};
    default:
        if (unsigned long e = ERR_get_error(); e != 0) {
            // OpenSSL 3's report of a connection that ended without a closure alert.
            if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                return {Want::nothing, asio::ssl::error::stream_truncated, 0};
            return {Want::nothing, {static_cast<int>(e), asio::error::get_ssl_category()}, 0};
        }
        return {Want::nothing, asio::ssl::error::unspecified_system_error, 0};
    }
}

}  // namespace

TlsSocket::Attempt TlsSocket::try_handshake()
{
    ERR_clear_error();
    errno = 0;
    return outcome(ssl_.get(), SSL_do_handshake(ssl_.get()), 0);
}

namespace {

// Calls `call(offset, n)` (an SSL_read_ex or SSL_write_ex of the bytes from
// `offset` on, one record each) until `size` bytes have passed or OpenSSL
// wants readiness or fails. Bytes that passed are reported first; a want or
// an error after them shows again at the next call.
template <class Call>
TlsSocket::Attempt record_by_record(SSL* ssl, std::size_t size, Call call)
{
    using Want = TlsSocket::Want;
    std::size_t total = 0;
    while (total < size) {
        ERR_clear_error();
        errno = 0;
        std::size_t n = 0;
        TlsSocket::Attempt a = outcome(ssl, call(total, n), n);
        if (a.want == Want::nothing && !a.ec) {
            total += n;
        } else {
            if (total > 0) break;
            return a;
        }
    }
    return {Want::nothing, {}, total};
}

}  // namespace

// Takes every record that is ready, so that one completion carries as much
// as the caller's buffer holds.
TlsSocket::Attempt TlsSocket::try_read(asio::mutable_buffer buffer)
{
    auto* out = static_cast<unsigned char*>(buffer.data());
    return record_by_record(ssl_.get(), buffer.size(), [&](std::size_t offset, std::size_t& n) {
        return SSL_read_ex(ssl_.get(), out + offset, buffer.size() - offset, &n);
    });
}

// On until the socket is full. A record that the socket took only in part
// stays with OpenSSL and is finished by the next write, which starts with the
// same bytes.
TlsSocket::Attempt TlsSocket::try_write(asio::const_buffer buffer)
{
    const auto* in = static_cast<const unsigned char*>(buffer.data());
    return record_by_record(ssl_.get(), buffer.size(), [&](std::size_t offset, std::size_t& n) {
        return SSL_write_ex(ssl_.get(), in + offset, buffer.size() - offset, &n);
    });
}

}  // namespace zozide::net
