#include "store/store_file.hpp"

#include <cerrno>
#include <ctime>
#include <new>
#include <stdexcept>

#include "platform/file_io.hpp"
#include "platform/io_error.hpp"
#include "platform/random.hpp"

namespace zozide::store {
namespace {

using platform::FileHandle;

// More links than this in a chain is a loop, as the system itself counts.
constexpr int max_link_hops = 40;
// Names tried for a file set aside before giving up.
constexpr unsigned max_aside_names = 10000;

Error io_failure(int err) { return make_error(platform::io_error_text(err)); }

void sync_folder(const std::filesystem::path& folder)
{
    FileHandle dir(platform::open_folder(folder));
    if (dir.valid()) platform::sync_fd(dir.get());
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

// A new file beside `target` holding the next text, removed when it goes
// unless it was kept.
class NewFile {
public:
    explicit NewFile(const std::filesystem::path& target)
        : path_(target.parent_path() / (target.filename().string() + ".new-" + random_suffix()))
    {
    }
    ~NewFile()
    {
        if (!kept_) platform::unlink_file(path_);
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    void keep() { kept_ = true; }

    // Creates the file (0600) and writes `text` to it whole, synced and closed.
    Expected<void> write(const std::string& text)
    {
        FileHandle fd(platform::create_exclusive(path_, 0600));
        if (!fd.valid()) {
            kept_ = true;  // not ours: nothing was made under this name
            return io_failure(errno);
        }
        const char* data = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            ssize_t n = platform::write_some(fd.get(), data, left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return io_failure(errno);
            if (n == 0) return io_failure(EIO);
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        if (platform::sync_fd(fd.get()) != 0) return io_failure(errno);
        if (!fd.close()) return io_failure(errno);
        return {};
    }

private:
    std::filesystem::path path_;
    bool kept_ = false;
};

// Renames `from` to a free name "<target>.unreadable-<UTC time>[-n]", never
// over an existing file.
Expected<std::filesystem::path> rename_aside(const std::filesystem::path& from, const std::filesystem::path& target)
{
    const std::string base = target.string() + ".unreadable-" + utc_now();
    for (unsigned n = 1; n <= max_aside_names; ++n) {
        std::filesystem::path aside = n == 1 ? base : base + "-" + std::to_string(n);
        if (platform::rename_noreplace(from, aside) == 0) return aside;
        if (errno == EEXIST) continue;
        if (errno != EINVAL) return io_failure(errno);
        // A file system without RENAME_NOREPLACE: check the name, then rename.
        struct stat st {};
        if (platform::stat_link(aside, st) == 0) continue;
        if (errno != ENOENT) return io_failure(errno);
        if (platform::rename_file(from, aside) != 0) return io_failure(errno);
        return aside;
    }
    return io_failure(EEXIST);
}

bool no_atomic_swap(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

}  // namespace

FileText read_file(const std::filesystem::path& file)
{
    FileHandle fd(platform::open_read(file));
    if (!fd.valid()) {
        const int err = errno;
        if (err == ENOENT) return {FileState::missing, {}, 0};
        return {FileState::failed, {}, err};
    }
    struct stat st {};
    if (platform::stat_fd(fd.get(), st) != 0) return {FileState::failed, {}, errno};
    if (!S_ISREG(st.st_mode)) return {FileState::unreadable, {}, 0};
    FileText out{FileState::read, {}, 0};
    try {
        out.text.reserve(static_cast<std::size_t>(st.st_size));
        char buf[65536];
        for (;;) {
            ssize_t n = platform::read_some(fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return {FileState::failed, {}, errno};
            if (n == 0) break;
            out.text.append(buf, static_cast<std::size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        return {FileState::failed, {}, ENOMEM};
    } catch (const std::length_error&) {
        return {FileState::failed, {}, ENOMEM};
    }
    return out;
}

Expected<std::filesystem::path> write_target(const std::filesystem::path& file)
{
    std::filesystem::path at = file;
    for (int hop = 0; hop <= max_link_hops; ++hop) {
        struct stat st {};
        if (platform::stat_link(at, st) != 0) {
            if (errno == ENOENT) return at;
            return io_failure(errno);
        }
        if (!S_ISLNK(st.st_mode)) return at;
        std::string link;
        if (platform::read_link(at, link) != 0) return io_failure(errno);
        const std::filesystem::path next(link);
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return io_failure(ELOOP);
}

Expected<void> replace_file(const std::filesystem::path& target, const std::string& text)
{
    NewFile next(target);
    if (auto written = next.write(text); !written) return written;
    if (platform::rename_file(next.path(), target) != 0) return io_failure(errno);
    next.keep();
    sync_folder(target.parent_path());
    return {};
}

Expected<std::filesystem::path> replace_setting_aside(const std::filesystem::path& target, const std::string& text)
{
    NewFile next(target);
    if (auto written = next.write(text); !written) return std::move(written).take_error();

    if (platform::exchange_files(next.path(), target) == 0) {
        // `target` is the new list now; the temporary name holds the old file.
        auto aside = rename_aside(next.path(), target);
        if (!aside) {
            // Swap back. Should that fail too, the new list stays in place
            // and the old file keeps the temporary name: both are kept.
            if (platform::exchange_files(next.path(), target) != 0) next.keep();
            return aside;
        }
        next.keep();
        sync_folder(target.parent_path());
        return aside;
    }
    if (!no_atomic_swap(errno)) return io_failure(errno);

    // No atomic swap on this file system: the old file takes its new name,
    // then the new one comes in; a failure of the second step moves the old
    // one back.
    auto aside = rename_aside(target, target);
    if (!aside) return aside;
    if (platform::rename_file(next.path(), target) != 0) {
        const int err = errno;
        if (platform::rename_noreplace(*aside, target) != 0 && errno == EINVAL)
            platform::rename_file(*aside, target);
        return io_failure(err);
    }
    next.keep();
    sync_folder(target.parent_path());
    return aside;
}

}  // namespace zozide::store
