/*
 * Serves one real folder under device paths that begin with device_root, with listing, streamed
 * reads and uploads. resolve is the shared gate: it checks the prefix, rejects any path part that
 * is not a plain name, canonicalises the joined path, and refuses a result that lands outside the
 * canonical root, such as one reached through a link. list and read answer from the resolved real
 * path; write resolves only the folder and checks the file name separately. device_path_of maps
 * real paths back to device form for answers.
 */
#include "folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "replies.hpp"

namespace zozide::sim {

namespace fs = std::filesystem;

namespace {

// A name that stands for one entry of a folder, nothing else.
bool plain_name(std::string_view name)
{
    // Rejects the empty name, "." and "..", and anything containing a slash or NUL, so each
    // accepted name is exactly one entry.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

// fs::canonical throws if the folder does not exist; storing the canonical form lets inside()
// compare it with canonical paths.
SharedFolder::SharedFolder(const fs::path& folder) : root_(fs::canonical(folder)) {}

bool SharedFolder::inside(const fs::path& real) const
{
    // The comparison is by path component, so /srv/share/a is inside /srv/share but /srv/shared is
    // not; the root itself counts as inside.
    auto [end, rest] = std::mismatch(root_.begin(), root_.end(), real.begin(), real.end());
    return end == root_.end();
}

std::string SharedFolder::device_path_of(const fs::path& real) const
{
    std::string out(device_root);
    // The root itself gives the relative path ".", which is skipped, so it maps to device_root
    // alone; /srv/share/a/b under /srv/share becomes device_root + "/a/b".
    for (const auto& part : real.lexically_relative(root_)) {
        if (part == ".") continue;
        out += "/" + part.string();
    }
    return out;
}

bool SharedFolder::resolve(std::string_view device_path, fs::path& real, test::Reply& refusal) const
{
    // An empty device path skips the prefix check and resolves to the root.
    std::string_view rest = device_path;
    if (!rest.empty()) {
        // The character after the prefix has to be a slash or the end, so a path that only starts
        // with the same characters is not found.
        if (!rest.starts_with(device_root) ||
            (rest.size() > device_root.size() && rest[device_root.size()] != '/')) {
            refusal = text_reply(404, "Not Found", "No such folder or file: " + std::string(device_path));
            return false;
        }
        rest.remove_prefix(device_root.size());
    }
    fs::path joined = root_;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        // Empty and "." parts are skipped, so a doubled slash or a "./" makes no difference.
        if (part.empty() || part == ".") continue;
        // ".." is refused here, before anything on disk is touched.
        if (!plain_name(part)) {
            refusal = text_reply(403, "Forbidden", "Outside the shared folder: " + std::string(device_path));
            return false;
        }
        joined /= std::string(part);
    }
    std::error_code ec;
    // canonical follows every link and fails if any part is missing, which is answered as not
    // found.
    fs::path resolved = fs::canonical(joined, ec);
    if (ec) {
        refusal = text_reply(404, "Not Found", "No such folder or file: " + std::string(device_path));
        return false;
    }
    // Catches links inside the folder that lead out of it.
    if (!inside(resolved)) {
        refusal = text_reply(403, "Forbidden", "Outside the shared folder: " + std::string(device_path));
        return false;
    }
    real = std::move(resolved);
    return true;
}

test::Reply SharedFolder::list(std::string_view device_path) const
{
    fs::path folder;
    test::Reply refusal;
    if (!resolve(device_path, folder, refusal)) return refusal;
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return text_reply(400, "Bad Request", "Not a folder: " + std::string(device_path));

    std::vector<nlohmann::json> entries;
    // On an open error the iterator is the end iterator, so the loop does not run and ec is
    // reported below.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        // Links that lead out of the folder are not shown.
        std::error_code link_ec;
        const fs::path target = fs::canonical(entry.path(), link_ec);
        if (link_ec || !inside(target)) continue;
        // A link is described by its target, so a link to a folder is listed as a folder.
        const bool dir = fs::is_directory(target, link_ec);
        // Folders report size 0, as does a file whose size cannot be read.
        const auto size = dir ? 0 : fs::file_size(target, link_ec);
        entries.push_back(
            {{"name", entry.path().filename().string()}, {"is_dir", dir}, {"size", link_ec ? 0 : size}});
    }
    if (ec) return text_reply(500, "Internal Server Error", "Cannot read the folder: " + ec.message());
    std::sort(entries.begin(), entries.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        // Folders come before files; within each group, names sort by byte value.
        if (a["is_dir"] != b["is_dir"]) return a["is_dir"].get<bool>();
        return a["name"].get<std::string>() < b["name"].get<std::string>();
    });

    const std::string path = device_path_of(folder);
    // The root has no parent, which the reply gives as an empty string.
    const std::string parent = folder == root_ ? std::string() : device_path_of(folder.parent_path());
    return json_reply({{"path", path}, {"parent", parent}, {"entries", entries}});
}

test::Reply SharedFolder::read(std::string_view device_path) const
{
    fs::path file;
    test::Reply refusal;
    if (!resolve(device_path, file, refusal)) return refusal;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return text_reply(400, "Bad Request", "Not a file: " + std::string(device_path));
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    // The size is taken once; the stream then gives only that many bytes even if the file grows.
    const auto size = fs::file_size(file, ec);
    if (!*in || ec)
        return text_reply(500, "Internal Server Error", "Cannot read " + std::string(device_path));

    test::Reply reply;
    reply.reason = "OK";
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    reply.stream_length = size;
    // left and the stream are shared pointers so that every copy of the callback shares the same
    // position and count.
    auto left = std::make_shared<std::uint64_t>(size);
    reply.stream = [in, left]() {
        // Each call returns at most 64 KiB: a 150 KiB file comes out as 64, 64 and 22 KiB.
        std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(*left, 64 * 1024)), '\0');
        in->read(piece.data(), static_cast<std::streamsize>(piece.size()));
        // A short read shrinks the piece to what was actually read, so the count is not reduced by
        // bytes that never arrived.
        piece.resize(static_cast<std::size_t>(in->gcount()));
        *left -= piece.size();
        return piece;
    };
    return reply;
}

test::Reply SharedFolder::write(std::string_view device_dir, std::string_view name,
                                const std::string& body) const
{
    // The name is checked before the folder, so a bad name is refused even when the folder exists.
    if (!plain_name(name)) return text_reply(400, "Bad Request", "Bad file name: " + std::string(name));
    fs::path folder;
    test::Reply refusal;
    if (!resolve(device_dir, folder, refusal)) return refusal;
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return text_reply(400, "Bad Request", "Not a folder: " + std::string(device_dir));
    const fs::path target = folder / std::string(name);
    // symlink_status does not follow links, so only a real folder blocks the upload; a link to a
    // folder is replaced by the rename.
    if (fs::is_directory(fs::symlink_status(target, ec)))
        return text_reply(409, "Conflict", "A folder of that name exists: " + std::string(name));

    // Written beside the target, then renamed over it: a link of that name is
    // replaced, never followed, and a failed write leaves nothing behind.
    std::string temp = (folder / ".upload-XXXXXX").string();
    // mkstemp fills in the XXXXXX and creates the file with mode 0600; being in the same folder,
    // the later rename stays on one filesystem.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return text_reply(507, "Insufficient Storage", "Cannot store the file");
    std::size_t written = 0;
    // Loops because write may store only part of the body; a zero or failed write stops the loop
    // and fails the upload.
    while (written < body.size()) {
        const auto n = ::write(fd, body.data() + written, body.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // fsync runs before the rename, so the target never names a file whose data has not reached
    // the disk.
    const bool ok = written == body.size() && ::fsync(fd) == 0;
    ::close(fd);
    // On any failure the temporary file is removed and the old target is left unchanged.
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return text_reply(507, "Insufficient Storage", "Cannot store the file");
    }
    ::chmod(target.c_str(), 0644);
    // 0644 replaces the 0600 that mkstemp gave the file.
    return text_reply(200, "OK", "Stored " + std::string(name));
}

}  // namespace zozide::sim
