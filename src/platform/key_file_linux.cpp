/*
 * Reads or creates the per-user 32-byte token key file. load_key_file chooses the path: when
 * creation is asked and lstat reports the name absent, create_key_file writes a fresh random key
 * under a unique temporary name and links it into place. Otherwise read_key_file opens the
 * existing name and refuses anything but a regular, owner-only file of this user holding exactly
 * 32 bytes. Fd closes descriptors on every return path, and key bytes are cleansed before an error
 * return.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <openssl/crypto.h>

#include "platform/folders.hpp"
#include "platform/io_error.hpp"
#include "platform/random.hpp"
#include "platform/token_key.hpp"

namespace zozide::platform {
namespace {

// Owns one descriptor; copying is deleted so no two objects close the same one.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string refused(const std::filesystem::path& file, const std::string& why)
{
    return "The key file " + file.string() + " is refused: " + why + ".";
}

// Opens and checks an existing key file. O_NONBLOCK: a FIFO in its place must
// not hang the caller.
Expected<TokenKey> read_key_file(const std::filesystem::path& file)
{
    // O_NOFOLLOW makes open fail with ELOOP on a symlink, which is turned into its own refusal
    // below.
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        const int err = errno;
        if (err == ELOOP) return make_error(refused(file, "it is a symbolic link"));
        return make_error("The key file " + file.string() + " can't be read: " + io_error_text(err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return make_error(refused(file, io_error_text(errno)));
    if (!S_ISREG(st.st_mode)) return make_error(refused(file, "it is not a regular file"));
    if (st.st_uid != ::geteuid()) return make_error(refused(file, "it belongs to another user"));
    // Any group or other permission bit refuses the file; a mode of 0640 gives "other users may
    // open it (mode 0640)".
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return make_error(refused(file, std::string("other users may open it (mode ") + mode + ")"));
    }
    TokenKey key{};
    unsigned char extra = 0;
    std::size_t got = 0;
    while (got < key.size()) {
        ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return make_error(refused(file, io_error_text(errno)));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // One more read must reach end of file: a 33-byte file gives got 32 and more 1, a 31-byte file
    // gives got 31, and both are refused.
    ssize_t more = 0;
    do more = ::read(fd.get(), &extra, 1);
    while (more < 0 && errno == EINTR);
    if (got != key.size() || more != 0) {
        OPENSSL_cleanse(key.data(), key.size());
        return make_error(refused(file, "it does not hold a key of 32 bytes"));
    }
    return key;
}

bool write_all(int fd, const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes sets errno so that the caller still has an error number to report.
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

Expected<TokenKey> create_key_file(const std::filesystem::path& file)
{
    const auto folder = file.parent_path();
    std::error_code ignored;
    // Only the grandparent is made here, with errors ignored; the key folder itself is made by
    // mkdir so that it gets mode 0700, and an existing folder is accepted.
    std::filesystem::create_directories(folder.parent_path(), ignored);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return make_error("The key folder " + folder.string() + " can't be made: " + io_error_text(errno));

    TokenKey key{};
    random_bytes(std::as_writable_bytes(std::span(key)));
    unsigned char tag[8];
    random_bytes(std::as_writable_bytes(std::span(tag)));
    std::string temp_name = file.filename().string() + ".new-";
    // Each random byte gives one hex digit from its low four bits, so the name ends in eight hex
    // digits.
    for (unsigned char c : tag) temp_name += "0123456789abcdef"[c & 15];
    const auto temp = folder / temp_name;

    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return make_error("The key file " + file.string() + " can't be made: " + io_error_text(errno));
    // err stays 0 only when write, sync and link all succeed; the temporary name is removed in
    // every case after that.
    int err = 0;
    // The key is written whole and synced before link gives it its final name; link fails with
    // EEXIST when that name already exists, so an existing key is never overwritten.
    if (!write_all(fd.get(), key.data(), key.size()) || ::fsync(fd.get()) != 0)
        err = errno != 0 ? errno : EIO;
    else if (::link(temp.c_str(), file.c_str()) != 0) err = errno;
    ::unlink(temp.c_str());
    if (err != 0) {
        OPENSSL_cleanse(key.data(), key.size());
        // Another process made the key first: use that one.
        if (err == EEXIST) return read_key_file(file);
        return make_error("The key file " + file.string() + " can't be made: " + io_error_text(err));
    }
    // Syncing the folder makes the new name durable; a failure here is ignored since the key is
    // already in place.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return key;
}

}  // namespace

std::optional<std::filesystem::path> key_file_path()
{
    auto data = user_data_dir();
    if (!data) return std::nullopt;
    return *data / "ZoltBridge" / "token-key";
}

Expected<TokenKey> load_key_file(const std::filesystem::path& file, bool create)
{
    struct stat st {};
    // lstat does not follow links, so a dangling symlink counts as present and goes to
    // read_key_file, which refuses it.
    if (create && ::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return create_key_file(file);
    return read_key_file(file);
}

}  // namespace zozide::platform
