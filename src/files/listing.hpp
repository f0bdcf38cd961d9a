// fs_list: the listing of one folder of a paired device, answered as the
// device's JSON value written compactly, whatever its shape. A task body; runs
// on the task pool.
#pragma once

#include "core/task_body.hpp"

namespace zozide::files {

// Arguments `host`, `path`.
boost::asio::awaitable<TaskAnswer> fs_list(const CommandCall& call);

}  // namespace zozide::files
