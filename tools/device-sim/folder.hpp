// The simulated device's files: one folder of this computer, shown to the
// application under the device path /home/zolt. Every device path is turned
// into a path inside that folder or refused: ".." is refused outright, and the
// resolved path (symbolic links followed) must still lie inside the folder.
// Answers are the device's HTTP replies for /fs/list, /fs/read and /fs/write.
// Called on the device's own thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/fake_device.hpp"

namespace zozide::sim {

class SharedFolder {
public:
    // `folder` must exist; it is resolved once here.
    explicit SharedFolder(const std::filesystem::path& folder);

    static constexpr std::string_view device_root = "/home/zolt";

    // The listing {"path", "parent", "entries": [{"name", "is_dir", "size"}]};
    // an empty path lists the root, whose parent is empty.
    test::Reply list(std::string_view device_path) const;
    // The file's bytes.
    test::Reply read(std::string_view device_path) const;
    // Stores `body` as `name` in the folder `device_dir` (empty: the root),
    // replacing a file of that name; the new content appears whole or not at all.
    test::Reply write(std::string_view device_dir, std::string_view name, const std::string& body) const;

private:
    // The folder's path for a device path, or why it is refused.
    bool resolve(std::string_view device_path, std::filesystem::path& real, test::Reply& refusal) const;
    bool inside(const std::filesystem::path& real) const;
    std::string device_path_of(const std::filesystem::path& real) const;

    std::filesystem::path root_;
};

}  // namespace zozide::sim
