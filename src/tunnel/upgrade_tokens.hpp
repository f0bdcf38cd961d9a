// Header values of the WebSocket opening handshake, as both of the tunnel's
// handshakes (the viewer's request, the device's answer) judge them. Plain
// functions.
#pragma once

#include <cctype>
#include <string_view>

namespace zozide::tunnel {

inline bool iequals_ascii(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// A Connection value holds the token "Upgrade" (any letter case), tokens
// separated by spaces or commas.
inline bool has_upgrade_token(std::string_view value)
{
    std::size_t i = 0;
    while (i < value.size()) {
        std::size_t end = value.find_first_of(" ,", i);
        if (end == std::string_view::npos) end = value.size();
        if (iequals_ascii(value.substr(i, end - i), "upgrade")) return true;
        i = end + 1;
    }
    return false;
}

// An Upgrade value is "websocket" in any letter case, and nothing else.
inline bool is_websocket_upgrade(std::string_view value) { return iequals_ascii(value, "websocket"); }

}  // namespace zozide::tunnel
