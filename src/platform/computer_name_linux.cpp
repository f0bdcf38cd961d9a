/*
 * Reads the host name and gives "Linux PC" when it cannot be read, is empty or is not valid UTF-8.
 */
#include "platform/computer_name.hpp"

#include <limits.h>
#include <unistd.h>

#include <glib.h>

namespace zozide::platform {

bool is_valid_utf8(std::string_view text)
{
    return g_utf8_validate_len(text.data(), static_cast<gsize>(text.size()), nullptr);
}

std::string computer_name()
{
    // The last zeroed byte is never handed to gethostname, so the name always ends in a zero.
    char buf[HOST_NAME_MAX + 2] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return "Linux PC";
    std::string name(buf);
    if (name.empty() || !is_valid_utf8(name)) return "Linux PC";
    return name;
}

}  // namespace zozide::platform
