// fs_upload: one local file sent into a folder of a paired device under its
// own name, read from disk while it is sent (a file without a size is first
// read through into a private spool, see UploadSource). The answer is the
// reply's status alone, taken as soon as its headers are in. A task body;
// runs on the task pool.
#pragma once

#include "core/task_body.hpp"

namespace zozide::files {

// Arguments `host`, `remoteDir`, `localPath`; answers "Uploaded {name}".
boost::asio::awaitable<TaskAnswer> fs_upload(const CommandCall& call);

}  // namespace zozide::files
