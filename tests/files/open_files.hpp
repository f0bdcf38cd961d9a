// The files that this process holds open in one folder, found through
// /proc/self/fd, a file that no longer has a name there included. Any thread.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace zozide::test {

struct OpenFile {
    unsigned mode;  // permission bits
    nlink_t links;  // 0 for a file without a name
};

inline std::vector<OpenFile> files_open_in(const std::filesystem::path& folder)
{
    std::vector<OpenFile> out;
    const std::string prefix = folder.string() + "/";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        struct stat st{};
        if (ec || !target.starts_with(prefix) || stat(entry.path().c_str(), &st) != 0) continue;
        out.push_back({static_cast<unsigned>(st.st_mode & 07777), st.st_nlink});
    }
    return out;
}

}  // namespace zozide::test
