// Reading a request target's query as a form-urlencoded list: "+" is a space,
// "%XX" a byte. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zozide::sim {

// The first value of `key` in the query of `target`, decoded; nothing when absent.
std::optional<std::string> query_value(std::string_view target, std::string_view key);

}  // namespace zozide::sim
