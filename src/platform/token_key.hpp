// Where the per-user token key lives: the Secret Service (through libsecret)
// when one answers, otherwise a key file in the user's data folder. These are
// the raw fetches, without caching; data protection (protect.hpp) calls them
// once per process. Blocking; any thread, but not concurrently with itself.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>

#include "core/expected.hpp"

namespace zozide::platform {

using TokenKey = std::array<unsigned char, 32>;

// $XDG_DATA_HOME/ZoltBridge/token-key; nothing when the data folder is unknown.
std::optional<std::filesystem::path> key_file_path();

// The key of `file`. Refused (error text) when it is a symlink, not a regular
// file, not owned by this user, open to group or others, or not exactly 32
// bytes. When `create` and the file is missing, makes the folder (0700) and a
// new key file (0600): written whole under a temporary name opened with
// O_CREAT|O_EXCL|O_NOFOLLOW, then linked to its name, so that a reader never
// sees half a key and two processes end with the same key.
Expected<TokenKey> load_key_file(const std::filesystem::path& file, bool create);

// The key kept in the Secret Service under our own schema, created there when
// none exists and the default collection is unlocked. Nothing when no session
// bus is set, no Secret Service answers within `limit`, or the key is locked
// away: the caller then uses the key file. Never asks the user (no prompts).
std::optional<TokenKey> secret_service_key(std::chrono::milliseconds limit);

}  // namespace zozide::platform
