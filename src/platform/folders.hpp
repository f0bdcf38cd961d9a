// Known folders of the current user (Linux: XDG). Pure queries of the
// environment; any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace zozide::platform {

// The roaming application-data folder: $XDG_CONFIG_HOME when it is absolute,
// else ~/.config; nothing when neither can be found.
std::optional<std::filesystem::path> app_data_dir();

// The per-user data folder: $XDG_DATA_HOME when it is absolute, else
// ~/.local/share; nothing when neither can be found.
std::optional<std::filesystem::path> user_data_dir();

// The XDG user directory DOWNLOAD; nothing when the system names none.
std::optional<std::filesystem::path> downloads_dir();

// The temporary folder: $TMPDIR when set and absolute, else /tmp.
std::filesystem::path temp_dir();

}  // namespace zozide::platform
