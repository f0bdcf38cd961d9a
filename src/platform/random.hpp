// The system random source (getrandom). Any thread.
#pragma once

#include <cstddef>
#include <span>

namespace zozide::platform {

// Fills `out` with bytes from the system's cryptographic random source.
// Throws std::system_error when the source fails (never expected).
void random_bytes(std::span<std::byte> out);

}  // namespace zozide::platform
