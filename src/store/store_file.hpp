// The file work under nodes.json: reading it whole, finding the file a
// rewrite replaces (through symbolic links), replacing it as a whole without
// ever leaving a damaged file, and setting a file that is no list aside
// without ever leaving the folder without one. Blocking local file operations
// through the platform's file interface; the store calls them under its lock.
#pragma once

#include <filesystem>
#include <string>

#include "core/expected.hpp"
#include "store/store.hpp"

namespace zozide::store {

struct FileText {
    FileState state = FileState::missing;  // read: `text` holds the whole file
    std::string text;
    int error = 0;  // failed: the errno of the open, stat or read that failed
};

// The whole file. Missing only when it does not exist (a dangling link
// included); unreadable when it is no regular file (a folder, a FIFO);
// failed when it cannot be opened, examined or read, or does not fit in
// memory (ENOMEM): a passing cause leaves it for a later call to read.
FileText read_file(const std::filesystem::path& file);

// The file a rewrite of `file` replaces: `file` itself, or, when it is a
// symbolic link, the file at the end of its chain of links (a relative link
// read from the link's own folder), so that the links stay. A dangling link
// gives the missing file it names. Gives the I/O error text when a name in
// the chain cannot be examined or the chain loops.
Expected<std::filesystem::path> write_target(const std::filesystem::path& file);

// Replaces `target` with `text`: a new file (0600) in the same folder,
// written whole and synced, renamed over `target`, then the folder synced.
// On failure the previous file is left as it was; the error is the I/O error
// text.
Expected<void> replace_file(const std::filesystem::path& target, const std::string& text);

// Replaces `target`, which holds no readable list, with `text` and keeps the
// old one as "<target>.unreadable-<UTC time>" (with "-2", "-3", ... when that
// name is taken), never over an existing file. The new file is written and
// synced first, then takes the old one's place in one atomic swap, and only
// then does the old one take its new name; a step that fails undoes the ones
// before it, so that `target` always holds the old file or the new one. Gives
// the old file's new path, or the I/O error text.
Expected<std::filesystem::path> replace_setting_aside(const std::filesystem::path& target, const std::string& text);

}  // namespace zozide::store
