// Argument decoding: one named string argument out of a CommandCall, or the
// refusal text that answers the call. Pure function; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/command_call.hpp"
#include "core/expected.hpp"

namespace zozide {

// The argument `key` of `call` as owned text, taken unchanged; or the text
// "invalid args `{key}` for command `{name}`: {inner}".
Expected<std::string> decode_arg(const CommandCall& call, std::string_view key);

// What the JSON reader calls a value of the wrong type: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "sequence", "map".
std::string describe_found(const nlohmann::json& value);

}  // namespace zozide
