// ip_sort_key: the order of discovered hosts. Pure function; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zozide::discovery {

using SortKey = std::array<std::uint16_t, 4>;

// The first four "."-separated parts of `text`, each read as an unsigned
// decimal 0..65535 with one optional leading "+"; a part that is empty, holds
// anything but digits after the "+", or is above 65535 counts 0, and so does
// a missing part. For dotted IPv4 text the key is the four octets, so keys
// compare numerically: 192.168.1.9 < 192.168.1.10 < 192.168.2.1.
SortKey ip_sort_key(std::string_view text);

}  // namespace zozide::discovery
