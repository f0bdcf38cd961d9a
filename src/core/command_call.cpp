#include "core/command_call.hpp"

#include <utility>

namespace zozide {

std::string to_compact_json(const Json& value)
{
    // nlohmann's writer escapes exactly '"', '\\', \b \t \n \f \r and the other
    // characters below U+0020 as \u00xx (lower-case hex), and writes "/" and
    // non-ASCII text unchanged when ensure_ascii is off.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void Responder::ok(const Json& value) { answer(true, to_compact_json(value)); }

void Responder::ok_text(std::string compact_json) { answer(true, std::move(compact_json)); }

void Responder::fail(std::string text) { answer(false, std::move(text)); }

void Responder::answer(bool ok, std::string body)
{
    if (!sink_) return;  // already answered: a second answer is dropped
    Sink sink = std::move(sink_);
    sink_ = nullptr;
    sink(ok, std::move(body));
}

}  // namespace zozide
