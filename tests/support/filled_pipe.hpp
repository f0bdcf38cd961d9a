// FilledPipe: a named pipe made at a path, with a thread that writes `size`
// bytes into it (`piece` over and over) and then closes it. Its write end is
// opened before anything else opens the pipe (read and write, so the open
// does not wait for a reader), and `size` must exceed the pipe's buffer: the
// writer can then only finish once a reader has opened the pipe and drained
// it, so no reader ever finds the pipe without its writer. Set up and joined on
// the test's thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace zozide::test {

class FilledPipe {
public:
    FilledPipe(const std::filesystem::path& path, std::string piece, std::uint64_t size)
        : piece_(std::move(piece))
    {
        if (piece_.empty() || mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
        fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("open fifo");
        writer_ = std::thread([this, size] {
            for (std::uint64_t done = 0; done < size;) {
                const std::size_t at = static_cast<std::size_t>(done % piece_.size());
                const std::size_t want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(size - done, piece_.size() - at));
                const ssize_t n = write(fd_, piece_.data() + at, want);
                if (n <= 0) break;
                done += static_cast<std::uint64_t>(n);
            }
            close(fd_);
        });
    }
    ~FilledPipe() { writer_.join(); }
    FilledPipe(const FilledPipe&) = delete;
    FilledPipe& operator=(const FilledPipe&) = delete;

private:
    std::string piece_;
    int fd_ = -1;
    std::thread writer_;
};

}  // namespace zozide::test
