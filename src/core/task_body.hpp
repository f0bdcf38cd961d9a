// The shape of a task command's body: it decodes its own arguments from the
// call, does its work on the task pool, and gives the answer as a value. The
// dispatcher's task edge answers the call with it exactly once.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/command_call.hpp"
#include "core/expected.hpp"

namespace zozide {

// The answer of a task command: an ordered JSON value (keys in the order
// they were added), or the error text.
using TaskAnswer = Expected<Json>;
using TaskBody = boost::asio::awaitable<TaskAnswer> (*)(const CommandCall& call);

// An answer that is already compact JSON text, passed on unchanged: for a
// value written as it was read, never held as a tree.
struct CompactJsonText {
    std::string text;
};
using TextTaskAnswer = Expected<CompactJsonText>;
using TextTaskBody = boost::asio::awaitable<TextTaskAnswer> (*)(const CommandCall& call);

}  // namespace zozide
