// fs_list: the listing of one folder of a paired device, answered as the
// device's JSON value written compactly, whatever its shape. The reply body is
// taken up to listing_body_limit and rewritten as it is read, never held as a
// tree. A task body; runs on the task pool.
#pragma once

#include <cstdint>

#include "core/task_body.hpp"

namespace zozide::files {

// The largest listing body taken (64 MiB); a larger one fails as a body that
// cannot be decoded.
inline constexpr std::uint64_t listing_body_limit = 64ull * 1024 * 1024;

// Arguments `host`, `path`.
boost::asio::awaitable<TextTaskAnswer> fs_list(const CommandCall& call);

}  // namespace zozide::files
