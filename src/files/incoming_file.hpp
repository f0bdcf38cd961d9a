// IncomingFile: one download's file while its body arrives, and the claim of
// its final name once it is complete. The body goes to a temporary file of its
// own in the destination folder (created exclusively, mode 0600), so that no
// data ever stands under a real name before the last byte is written. The
// complete file then takes the first free name of "name.ext", "name (1).ext",
// "name (2).ext", ..., claimed atomically: an existing file is never replaced,
// and two downloads of one name end as two files. An IncomingFile that is
// destroyed before commit() succeeded removes its temporary file.
//
// One owner at a time; its calls may come from any pool thread, one after
// another. The work is plain blocking file I/O on a local folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace zozide::files {

class IncomingFile {
public:
    // Creates the temporary file in `folder`; the I/O error text on failure.
    static Expected<IncomingFile> create(const std::filesystem::path& folder);

    IncomingFile(IncomingFile&& other) noexcept;
    IncomingFile& operator=(IncomingFile&&) = delete;
    IncomingFile(const IncomingFile&) = delete;
    ~IncomingFile();

    // Appends `piece` whole; the I/O error text on failure.
    Expected<void> write(std::span<const char> piece);

    // Closes the file, gives it the mode of a newly created file and the first
    // free name for `name` in the folder, shortened to fit the folder's file
    // system (numbered_name); the full path actually written.
    Expected<std::filesystem::path> commit(std::string_view name);

private:
    IncomingFile(std::filesystem::path folder, int dir_fd, int fd, std::string temp_name);
    void discard() noexcept;

    std::filesystem::path folder_;
    int dir_fd_ = -1;
    int fd_ = -1;
    std::string temp_name_;  // empty once the file has its final name
};

}  // namespace zozide::files
