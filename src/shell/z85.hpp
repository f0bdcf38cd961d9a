// Z85, the ZeroMQ Base-85 text form of binary data: every 4 bytes become 5
// characters. Pure function; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace zozide::shell {

// Encodes `data`, whose size must be a multiple of 4 (std::invalid_argument
// otherwise).
std::string z85_encode(std::span<const std::byte> data);

}  // namespace zozide::shell
