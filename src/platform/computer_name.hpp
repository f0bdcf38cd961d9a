// This computer's name as pairing sends it to a device. Any thread.
#pragma once

#include <string>

namespace zozide::platform {

// The host name; "Linux PC" when it cannot be read or is not valid UTF-8.
std::string computer_name();

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace zozide::platform
