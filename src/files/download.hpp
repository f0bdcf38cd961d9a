// fs_download: one file of a paired device saved into the Downloads folder
// (the temporary folder when there is none) under a plain name that never
// replaces an existing file; answers the path actually written. The body goes
// to disk as it arrives. A task body; runs on the task pool.
#pragma once

#include <filesystem>

#include "core/task_body.hpp"

namespace zozide::files {

// The Downloads folder when the system names one that exists, else the
// temporary folder.
std::filesystem::path download_folder();

// Arguments `host`, `remotePath`.
boost::asio::awaitable<TaskAnswer> fs_download(const CommandCall& call);

}  // namespace zozide::files
