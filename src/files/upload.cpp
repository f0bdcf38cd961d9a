#include "files/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/arguments.hpp"
#include "files/file_client.hpp"
#include "files/names.hpp"
#include "platform/io_error.hpp"

namespace zozide::files {

namespace {

class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&&) = delete;
    ~FileHandle()
    {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

struct OpenedFile {
    FileHandle handle;
    std::uint64_t size;
};

// Opens a regular file for reading with its size, or the I/O error text. A
// FIFO or device is refused rather than read: it has no size to announce, and
// opening a FIFO would wait for a writer.
Expected<OpenedFile> open_for_upload(const std::string& path)
{
    int errnum = 0;
    FileHandle handle(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st{};
    if (handle.get() < 0 || fstat(handle.get(), &st) != 0) {
        errnum = errno;
    } else if (S_ISDIR(st.st_mode)) {
        errnum = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
        errnum = EINVAL;
    } else if (fcntl(handle.get(), F_SETFL, 0) != 0) {
        errnum = errno;
    } else {
        return OpenedFile{std::move(handle), static_cast<std::uint64_t>(st.st_size)};
    }
    return make_error(platform::io_error_text(errnum));
}

}  // namespace

boost::asio::awaitable<TaskAnswer> fs_upload(const CommandCall& call)
{
    auto host = decode_arg(call, "host");
    if (!host) co_return std::move(host).take_error();
    auto remote_dir = decode_arg(call, "remoteDir");
    if (!remote_dir) co_return std::move(remote_dir).take_error();
    auto local_path = decode_arg(call, "localPath");
    if (!local_path) co_return std::move(local_path).take_error();

    auto node = store::find_node(*host);
    if (!node) co_return std::move(node).take_error();
    auto name = upload_name(*local_path);
    if (!name) co_return make_error("Bad filename");
    auto file = open_for_upload(*local_path);
    if (!file) co_return make_error("Read " + *local_path + ": " + file.error());

    const std::pair<std::string, std::string> query[] = {{"path", std::move(*remote_dir)}, {"name", *name}};
    auto exchange = prepare_exchange(*node, "POST", "/fs/write", query);
    if (!exchange) co_return std::move(exchange).take_error();
    exchange->request.file_body = net::FileBody{file->handle.get(), file->size};

    auto reply = co_await send_exchange(*exchange);
    if (!reply) co_return std::move(reply).take_error();
    if (!is_success(reply->status))
        co_return make_error("Upload failed (" + net::status_text(reply->status) + ")");
    co_return "Uploaded " + *name;
}

}  // namespace zozide::files
