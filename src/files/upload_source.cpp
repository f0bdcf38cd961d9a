#include "files/upload_source.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/folders.hpp"
#include "platform/io_error.hpp"

namespace zozide::files {

namespace {

namespace asio = boost::asio;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t piece_size = 64 * 1024;

// A file of its own in the temporary folder, mode 0600, without a name: it
// goes when its descriptor is closed. A file system that cannot make unnamed
// files gets a fresh name that is removed the moment the file is open. The
// descriptor, or the I/O error text.
Expected<int> create_spool()
{
    const std::filesystem::path folder = platform::temp_dir();
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return make_error(platform::io_error_text(errno));
    std::string pattern = (folder / ".zozide-upload-XXXXXX").string();
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // created exclusively, mode 0600
    if (fd < 0) return make_error(platform::io_error_text(errno));
    ::unlink(pattern.c_str());
    return fd;
}

// 0, or the error number of a failed write.
int write_all(int fd, std::span<const char> piece)
{
    while (!piece.empty()) {
        const ssize_t n = ::write(fd, piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        piece = piece.subspan(static_cast<std::size_t>(n));
    }
    return 0;
}

// Copies `file` to its end into `spool`, counting the bytes in `length`.
asio::awaitable<ReadThrough> copy_to_spool(asio::posix::stream_descriptor& file, int spool, std::uint64_t& length)
{
    std::vector<char> buffer(piece_size);
    for (;;) {
        auto [ec, n] = co_await file.async_read_some(asio::buffer(buffer), use_tuple);
        if (ec == asio::error::eof) co_return ReadThrough{};
        if (ec) co_return ReadThrough{ReadThroughEnd::read_failed, platform::io_error_text(ec.value())};
        if (const int err = write_all(spool, std::span<const char>(buffer.data(), n)); err != 0)
            co_return ReadThrough{ReadThroughEnd::spool_failed, platform::io_error_text(err)};
        length += n;
    }
}

}  // namespace

Expected<UploadSource> UploadSource::open(const std::string& path)
{
    // O_NONBLOCK: opening a pipe does not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return make_error(platform::io_error_text(errno));
    UploadSource source(fd, 0, false);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return make_error(platform::io_error_text(errno));
    if (S_ISDIR(st.st_mode)) return make_error(platform::io_error_text(EISDIR));
    // A regular file that reports no bytes may still hold some (procfs): it
    // is read through like a pipe; a truly empty one costs an empty spool.
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        if (::fcntl(fd, F_SETFL, 0) != 0) return make_error(platform::io_error_text(errno));
        source.length_ = static_cast<std::uint64_t>(st.st_size);
        source.has_length_ = true;
    }
    return source;
}

UploadSource::UploadSource(int fd, std::uint64_t length, bool has_length)
    : fd_(fd), length_(length), has_length_(has_length)
{
}

UploadSource::UploadSource(UploadSource&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), length_(other.length_), has_length_(other.has_length_)
{
}

UploadSource::~UploadSource()
{
    if (fd_ >= 0) ::close(fd_);
}

asio::awaitable<ReadThrough> UploadSource::read_through(std::chrono::steady_clock::time_point deadline)
{
    using namespace asio::experimental::awaitable_operators;
    auto spool = create_spool();
    if (!spool) co_return ReadThrough{ReadThroughEnd::spool_failed, spool.error()};
    UploadSource spooled(*spool, 0, false);

    // The descriptor takes the file over: waits where the file can make one
    // wait (a pipe), plain reads where it cannot (a device, a procfs file).
    const auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor file(ex);
    boost::system::error_code ec;
    file.assign(fd_, ec);
    if (ec) co_return ReadThrough{ReadThroughEnd::read_failed, platform::io_error_text(ec.value())};
    fd_ = -1;
    asio::steady_timer timer(ex, deadline);
    auto first = co_await (copy_to_spool(file, spooled.fd_, spooled.length_) || timer.async_wait(use_tuple));
    if (first.index() == 1) co_return ReadThrough{ReadThroughEnd::too_late, {}};
    ReadThrough copied = std::get<0>(std::move(first));
    if (copied.end != ReadThroughEnd::done) co_return copied;
    if (::lseek(spooled.fd_, 0, SEEK_SET) != 0)
        co_return ReadThrough{ReadThroughEnd::spool_failed, platform::io_error_text(errno)};
    fd_ = std::exchange(spooled.fd_, -1);
    length_ = spooled.length_;
    has_length_ = true;
    co_return copied;
}

}  // namespace zozide::files
