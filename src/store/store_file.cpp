#include "store/store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>
#include <stdexcept>

#include "platform/io_error.hpp"
#include "platform/random.hpp"

namespace zozide::store {
namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and tells whether the close reported an error.
    bool close()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

Error io_failure(int err)
{
    return make_error(platform::io_error_text(err));
}

void sync_folder(const std::filesystem::path& folder)
{
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

std::string random_suffix()
{
    unsigned char bytes[6];
    platform::random_bytes(std::as_writable_bytes(std::span(bytes)));
    std::string out;
    for (unsigned char b : bytes) {
        out += "0123456789abcdef"[b >> 4];
        out += "0123456789abcdef"[b & 15];
    }
    return out;
}

std::string utc_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

}  // namespace

FileText read_file(const std::filesystem::path& file)
{
    // O_NONBLOCK: a FIFO in the file's place must not hang the reader.
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return {errno == ENOENT ? FileState::missing : FileState::unreadable, {}};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {FileState::unreadable, {}};
    FileText out{FileState::read, {}};
    try {
        out.text.reserve(static_cast<std::size_t>(st.st_size));
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return {FileState::unreadable, {}};
            if (n == 0) break;
            out.text.append(buf, static_cast<std::size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        return {FileState::unreadable, {}};
    } catch (const std::length_error&) {
        return {FileState::unreadable, {}};
    }
    return out;
}

Expected<void> replace_file(const std::filesystem::path& file, const std::string& text)
{
    const auto folder = file.parent_path();
    const auto temp = folder / (file.filename().string() + ".new-" + random_suffix());
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return io_failure(errno);

    auto fail = [&](int err) -> Expected<void> {
        fd.close();
        ::unlink(temp.c_str());
        return io_failure(err);
    };
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd.get(), data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        if (n == 0) return fail(EIO);
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (!fd.close()) return fail(errno);
    if (::rename(temp.c_str(), file.c_str()) != 0) return fail(errno);
    sync_folder(folder);
    return {};
}

Expected<std::filesystem::path> move_aside(const std::filesystem::path& file)
{
    const std::string base = file.string() + ".unreadable-" + utc_now();
    for (unsigned n = 1;; ++n) {
        std::filesystem::path aside = n == 1 ? base : base + "-" + std::to_string(n);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            sync_folder(file.parent_path());
            return aside;
        }
        if (errno == EEXIST) continue;
        if (errno != EINVAL) return io_failure(errno);
        // A file system without RENAME_NOREPLACE: check the name, then rename.
        struct stat st {};
        if (::lstat(aside.c_str(), &st) == 0) continue;
        if (::rename(file.c_str(), aside.c_str()) != 0) return io_failure(errno);
        sync_folder(file.parent_path());
        return aside;
    }
}

}  // namespace zozide::store
