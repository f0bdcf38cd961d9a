// pair: claims a device by its address and access code over HTTPS, stores it
// as a Node (replacing any record of that host), and answers its NodeInfo.
// A device token that cannot be sent as a header or query value (empty, over
// 8 KiB, holding a space or a control character) is no token: the pairing
// fails and nothing is stored. A task body: runs on the shared task pool; the
// store lock is held only for the rewrite, never while the device is asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/task_body.hpp"

namespace zozide::commands {

inline constexpr std::chrono::milliseconds pair_timeout{12'000};
inline constexpr unsigned short device_port = 7900;
// The largest claim reply taken (1 MiB); a larger one fails as a body that
// cannot be decoded.
inline constexpr std::uint64_t claim_body_limit = 1024 * 1024;

boost::asio::awaitable<TaskAnswer> pair(const CommandCall& call);

// `text` without leading and trailing characters of the Unicode White_Space
// property. `text` is UTF-8.
std::string trim_white_space(std::string_view text);

}  // namespace zozide::commands
