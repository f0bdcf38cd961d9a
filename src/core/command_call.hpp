// CommandCall and Responder: one call of the page as the shell hands it to the
// back end, and the channel that answers it exactly once.
//
// A call is created on the GTK main thread by the shell; it may be moved into
// a task on the task pool and answered from there. The Responder's sink is the
// shell's: it is called once, on whichever thread answers, and is responsible
// for hopping to the main thread itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zozide {

// Answers are ordered JSON: members stay in the order they were added, which
// is the order every answer's keys are given in.
using Json = nlohmann::ordered_json;

// Compact JSON text with the store's escaping rules (quotes, backslashes and
// control characters escaped; "/" and non-ASCII text written unchanged).
std::string to_compact_json(const Json& value);

class Responder {
public:
    // ok == true: `body` is the compact JSON text of the answer.
    // ok == false: `body` is the error text itself (not JSON-encoded); the
    // shell rejects the page's promise with it.
    using Sink = std::function<void(bool ok, std::string body)>;

    Responder() = default;
    explicit Responder(Sink sink) : sink_(std::move(sink)) {}
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept = default;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    // Answers with a JSON value, written compactly.
    void ok(const Json& value);
    // Answers with JSON text that is already compact.
    void ok_text(std::string compact_json);
    // Answers with an error text.
    void fail(std::string text);

    bool answered() const noexcept { return !sink_; }

private:
    void answer(bool ok, std::string body);
    Sink sink_;
};

using Bytes = std::vector<std::uint8_t>;

struct CommandCall {
    std::string name;
    // The JSON object of named arguments, or a raw byte payload.
    std::variant<nlohmann::json, Bytes> arguments = nlohmann::json::object();
    Responder responder;
    // The shell's own context of the call; the commands never look at it.
    std::shared_ptr<const void> shell_context;
};

}  // namespace zozide
