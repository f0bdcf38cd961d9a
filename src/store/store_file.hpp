// The file work under nodes.json: reading it whole, replacing it as a whole
// without ever leaving a damaged file, and setting an unreadable file aside.
// Blocking local file operations; the store calls them under its lock.
#pragma once

#include <filesystem>
#include <string>

#include "core/expected.hpp"
#include "store/store.hpp"

namespace zozide::store {

struct FileText {
    FileState state = FileState::missing;  // read: `text` holds the whole file
    std::string text;
};

// The whole file. Missing only when it does not exist; unreadable when it
// exists but cannot be opened or read, is no regular file, or is too large to
// hold in memory.
FileText read_file(const std::filesystem::path& file);

// Replaces `file` with `text`: a new file (0600) in the same folder, written
// whole and synced, renamed over `file`, then the folder synced. On failure
// the previous file is left as it was; the error is the I/O error text.
Expected<void> replace_file(const std::filesystem::path& file, const std::string& text);

// Renames `file` to "<file>.unreadable-<UTC time>" (with "-2", "-3", ... when
// that name is taken), never over an existing file. Gives the new path, or
// the I/O error text.
Expected<std::filesystem::path> move_aside(const std::filesystem::path& file);

}  // namespace zozide::store
