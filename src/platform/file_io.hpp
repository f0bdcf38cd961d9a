// The file operations of the paired-device store: one thin wrapper per system
// call, so that the store's handling of every failure can be tried (see
// file_faults.hpp). Each gives what its system call gives and leaves the
// error in errno. Blocking local file work; any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace zozide::platform {

enum class FileOp {
    open_read,    // open an existing file for reading
    open_folder,  // open a folder, to sync it
    create,       // create a new file that must not exist yet
    stat,         // fstat of an open file
    link_stat,    // lstat of a name
    read_link,    // the target of a symbolic link
    read,
    write,
    sync,
    close,
    rename,            // rename, replacing the destination
    rename_noreplace,  // rename that never replaces
    exchange,          // swap two names at once
    unlink,
};

// O_RDONLY, close-on-exec, no controlling tty, non-blocking (a FIFO in a
// file's place must not hang the reader). Follows symbolic links.
int open_read(const std::filesystem::path& file);
int open_folder(const std::filesystem::path& folder);
// O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW, close-on-exec, with `mode`.
int create_exclusive(const std::filesystem::path& file, mode_t mode);
int stat_fd(int fd, struct stat& st);
int stat_link(const std::filesystem::path& file, struct stat& st);
// Fills `target` with the link's content; 0 on success.
int read_link(const std::filesystem::path& link, std::string& target);
ssize_t read_some(int fd, void* buffer, std::size_t size);
ssize_t write_some(int fd, const void* data, std::size_t size);
int sync_fd(int fd);
int close_fd(int fd);
int rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// EEXIST when `to` exists; EINVAL where the file system cannot promise it.
int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Swaps the two names atomically; EINVAL where the file system cannot.
int exchange_files(const std::filesystem::path& a, const std::filesystem::path& b);
int unlink_file(const std::filesystem::path& file);

// An open descriptor, closed when it goes (errors of that close are lost;
// call close() to see them).
class FileHandle {
public:
    explicit FileHandle(int fd = -1) : fd_(fd) {}
    ~FileHandle() { close(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now; false (errno set) when the close reported an error.
    bool close()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || close_fd(fd) == 0;
    }

private:
    int fd_;
};

}  // namespace zozide::platform
