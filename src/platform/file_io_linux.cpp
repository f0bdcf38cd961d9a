/*
 * Thin Linux wrappers over file system calls. Each one first asks faulted. When a fault plan is
 * linked and in force and it picks an errno, the wrapper returns -1 with that errno and never
 * makes the system call. Otherwise it returns what the system call gives, with the flags noted in
 * file_io.hpp. close_fd is the only wrapper that runs its system call under an injected failure.
 */
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_faults.hpp"

namespace zozide::platform {
namespace {

// True when a fault plan says `op` fails now; errno is then set.
bool faulted(FileOp op)
{
    // injected_file_fault is a weak symbol. It is null unless zozide_file_faults is linked, and
    // calling it then would jump to address zero.
    if (injected_file_fault == nullptr) return false;
    // A throw rule's std::runtime_error passes out through the wrapper before its system call
    // runs.
    const int err = injected_file_fault(op);
    if (err == 0) return false;
    errno = err;
    return true;
}

}  // namespace

int open_read(const std::filesystem::path& file)
{
    if (faulted(FileOp::open_read)) return -1;
    return ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

int open_folder(const std::filesystem::path& folder)
{
    if (faulted(FileOp::open_folder)) return -1;
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int create_exclusive(const std::filesystem::path& file, mode_t mode)
{
    if (faulted(FileOp::create)) return -1;
    return ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

int stat_fd(int fd, struct stat& st)
{
    if (faulted(FileOp::stat)) return -1;
    return ::fstat(fd, &st);
}

int stat_link(const std::filesystem::path& file, struct stat& st)
{
    if (faulted(FileOp::link_stat)) return -1;
    return ::lstat(file.c_str(), &st);
}

int read_link(const std::filesystem::path& link, std::string& target)
{
    if (faulted(FileOp::read_link)) return -1;
    // A link's content is at most PATH_MAX bytes on Linux; a longer one is refused.
    char buffer[4097];
    // readlink adds no terminating zero and silently cuts a long target. A result of 4097 bytes
    // may be cut off, so it is refused, while 4096 bytes are accepted.
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n < 0) return -1;
    if (static_cast<std::size_t>(n) >= sizeof buffer) {
        errno = ENAMETOOLONG;
        return -1;
    }
    target.assign(buffer, static_cast<std::size_t>(n));
    return 0;
}

ssize_t read_some(int fd, void* buffer, std::size_t size)
{
    if (faulted(FileOp::read)) return -1;
    return ::read(fd, buffer, size);
}

ssize_t write_some(int fd, const void* data, std::size_t size)
{
    if (faulted(FileOp::write)) return -1;
    return ::write(fd, data, size);
}

int sync_fd(int fd)
{
    if (faulted(FileOp::sync)) return -1;
    return ::fsync(fd);
}

int close_fd(int fd)
{
    // A failed close still releases the descriptor on Linux; an injected
    // failure does the same, so that nothing leaks.
    const int err = faulted(FileOp::close) ? errno : 0;
    const int result = ::close(fd);
    // Without an injected failure, the real result and errno of close stand. With one, the plan's
    // errno replaces whatever close reported.
    if (err == 0) return result;
    errno = err;
    return -1;
}

int rename_file(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (faulted(FileOp::rename)) return -1;
    return ::rename(from.c_str(), to.c_str());
}

int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (faulted(FileOp::rename_noreplace)) return -1;
    // AT_FDCWD resolves relative paths against the current directory, as rename does.
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

int exchange_files(const std::filesystem::path& a, const std::filesystem::path& b)
{
    if (faulted(FileOp::exchange)) return -1;
    // Both names must exist. Afterwards, each name refers to the file the other one named before.
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

int unlink_file(const std::filesystem::path& file)
{
    if (faulted(FileOp::unlink)) return -1;
    return ::unlink(file.c_str());
}

}  // namespace zozide::platform
