// A throw-away home for one test: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and
// XDG_RUNTIME_DIR point into a fresh folder that is removed afterwards, and no
// session bus is named, so that nothing reaches the user's own files or the
// user's Secret Service. Set up and torn down on the test's main thread.
#pragma once

#include <filesystem>
#include <string>

namespace zozide::test {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // $XDG_CONFIG_HOME/ZoltBridge/nodes.json
    std::filesystem::path nodes_file() const { return root_ / "config" / "ZoltBridge" / "nodes.json"; }
    // $XDG_DATA_HOME/ZoltBridge/token-key
    std::filesystem::path key_file() const { return root_ / "data" / "ZoltBridge" / "token-key"; }

private:
    std::filesystem::path root_;
};

// The whole content of a file ("" when it cannot be read).
std::string read_text(const std::filesystem::path& file);
// Writes `text` to `file`, making its folder.
void write_text(const std::filesystem::path& file, const std::string& text);
// The permission bits of `p` itself (a symbolic link is not followed); 0 when it is missing.
unsigned file_mode(const std::filesystem::path& p);

}  // namespace zozide::test
