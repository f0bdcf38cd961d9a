#include "files/incoming_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <utility>

#include "files/names.hpp"
#include "platform/io_error.hpp"
#include "platform/random.hpp"

namespace zozide::files {

namespace {

Error io_error(int errnum) { return make_error(platform::io_error_text(errnum)); }

// ".zozide-{16 hex digits}.part": short enough for any saved name's folder,
// hidden from plain listings, and never a name that download_name gives.
std::string temp_file_name()
{
    std::array<std::byte, 8> bytes{};
    platform::random_bytes(bytes);
    static constexpr char hex[] = "0123456789abcdef";
    std::string name = ".zozide-";
    for (std::byte b : bytes) {
        name += hex[std::to_integer<unsigned>(b) >> 4];
        name += hex[std::to_integer<unsigned>(b) & 0xf];
    }
    return name + ".part";
}

// The process's file-creation mask, read without changing it (umask() would
// change it for every thread for a moment).
mode_t current_umask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    return 022;
}

// Gives the file at `from` the name `to` in the same folder unless `to`
// exists. 0 on success, else the error number (EEXIST when `to` is taken).
int claim_name(int dir_fd, const char* from, const char* to)
{
    if (renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
    // A file system that cannot rename without replacing: a hard link fails
    // on an existing name as well, and the temporary name goes after it.
    if (linkat(dir_fd, from, dir_fd, to, 0) != 0) return errno;
    unlinkat(dir_fd, from, 0);
    return 0;
}

}  // namespace

Expected<IncomingFile> IncomingFile::create(const std::filesystem::path& folder)
{
    const int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return io_error(errno);
    for (;;) {
        std::string temp = temp_file_name();
        const int fd = openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return IncomingFile(folder, dir_fd, fd, std::move(temp));
        const int err = errno;
        if (err == EEXIST) continue;  // another download drew the same random name
        close(dir_fd);
        return io_error(err);
    }
}

IncomingFile::IncomingFile(std::filesystem::path folder, int dir_fd, int fd, std::string temp_name)
    : folder_(std::move(folder)), dir_fd_(dir_fd), fd_(fd), temp_name_(std::move(temp_name))
{
}

IncomingFile::IncomingFile(IncomingFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      temp_name_(std::move(other.temp_name_))
{
    other.temp_name_.clear();
}

IncomingFile::~IncomingFile() { discard(); }

void IncomingFile::discard() noexcept
{
    if (fd_ >= 0) close(std::exchange(fd_, -1));
    if (dir_fd_ >= 0) {
        if (!temp_name_.empty()) unlinkat(dir_fd_, temp_name_.c_str(), 0);
        close(std::exchange(dir_fd_, -1));
    }
    temp_name_.clear();
}

Expected<void> IncomingFile::write(std::span<const char> piece)
{
    while (!piece.empty()) {
        const ssize_t n = ::write(fd_, piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error(errno);
        }
        piece = piece.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Expected<std::filesystem::path> IncomingFile::commit(std::string_view name)
{
    if (fchmod(fd_, 0666 & ~current_umask()) != 0) return io_error(errno);
    // A failed close can be the first news of a failed write (network file systems).
    if (close(std::exchange(fd_, -1)) != 0) return io_error(errno);
    // Every candidate fits the folder's own limit on names, so that a long
    // remote name never costs the download that has already arrived.
    const long name_max = fpathconf(dir_fd_, _PC_NAME_MAX);
    const std::size_t max_bytes = name_max > 0 ? static_cast<std::size_t>(name_max) : max_name_bytes;
    for (unsigned n = 0;; ++n) {
        const std::string candidate = numbered_name(name, n, max_bytes);
        const int err = claim_name(dir_fd_, temp_name_.c_str(), candidate.c_str());
        if (err == EEXIST) continue;
        if (err != 0) return io_error(err);
        temp_name_.clear();
        discard();
        return folder_ / candidate;
    }
}

}  // namespace zozide::files
