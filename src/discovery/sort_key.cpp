/*
 * Turns host text into a numeric key, so that discovered hosts sort by their dotted numbers rather
 * than as strings.
 */
#include "discovery/sort_key.hpp"

#include <cstddef>

namespace zozide::discovery {

namespace {

std::uint16_t part_value(std::string_view part)
{
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return 0;
    std::uint32_t value = 0;
    for (const char c : part) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so value never exceeds 655359 and cannot wrap; "70000" fails
        // at its last digit and counts 0.
        if (value > 65535) return 0;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

SortKey ip_sort_key(std::string_view text)
{
    SortKey key{0, 0, 0, 0};
    for (std::size_t index = 0; index < key.size(); ++index) {
        const std::size_t dot = text.find('.');
        key[index] = part_value(text.substr(0, dot));
        // "10.0.0" stops here with {10, 0, 0, 0}; in "1.2.3.4.5" the loop ends after "4".
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return key;
}

}  // namespace zozide::discovery
