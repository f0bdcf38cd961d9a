// fs_upload: one local file sent into a folder of a paired device under its
// own name, read from disk while it is sent. A task body; runs on the task
// pool.
#pragma once

#include "core/task_body.hpp"

namespace zozide::files {

// Arguments `host`, `remoteDir`, `localPath`; answers "Uploaded {name}".
boost::asio::awaitable<TaskAnswer> fs_upload(const CommandCall& call);

}  // namespace zozide::files
