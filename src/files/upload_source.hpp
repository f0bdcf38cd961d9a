// UploadSource: the local file that an upload sends, open for reading, with
// the length that the request announces. A regular file that gives its size is
// sent from its own descriptor. A file whose size the system does not give (a
// pipe, a device, or a regular file of a file system that reports 0 for files
// that hold bytes, as /proc does) is read through once, before anything is
// sent, into a spool: a private file in the temporary folder (mode 0600, never
// under a name, so it is gone once closed, on every path, a crash included),
// which is then sent with the length read. Memory stays one read buffer for a
// file of any size. A pipe without a writer reads as an empty file.
//
// One owner at a time, on a task-pool worker. Reads of the file wait on the
// awaiting coroutine's executor; writes to the spool are plain blocking I/O
// on a local folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/expected.hpp"
#include "net/https_client.hpp"

namespace zozide::files {

// How a read-through ended.
enum class ReadThroughEnd {
    done,
    read_failed,  // the file could not be read; the I/O error text
    spool_failed,  // the spool could not be made or written; the I/O error text
    too_late,  // the file did not end before the deadline
};
struct ReadThrough {
    ReadThroughEnd end = ReadThroughEnd::done;
    std::string text;
};

class UploadSource {
public:
    // Opens `path` for reading without waiting (a pipe is not waited on for a
    // writer); the I/O error text when it cannot be opened or is a folder.
    static Expected<UploadSource> open(const std::string& path);

    UploadSource(UploadSource&& other) noexcept;
    UploadSource& operator=(UploadSource&&) = delete;
    UploadSource(const UploadSource&) = delete;
    ~UploadSource();

    // False until a file without a size has been read through.
    bool has_length() const { return has_length_; }

    // Reads the file to its end into the spool, which takes the file's place.
    boost::asio::awaitable<ReadThrough> read_through(std::chrono::steady_clock::time_point deadline);

    // What the request sends: the descriptor at its start and the length.
    // Only once has_length().
    net::FileBody body() const { return net::FileBody{fd_, length_}; }

private:
    UploadSource(int fd, std::uint64_t length, bool has_length);

    int fd_ = -1;
    std::uint64_t length_ = 0;
    bool has_length_ = false;
};

}  // namespace zozide::files
