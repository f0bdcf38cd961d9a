// A test shell for the back end: builds CommandCalls whose Responder records
// its answer, so that commands can be driven without a window. Thread-safe:
// a task may answer from any pool thread while the test waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/command_call.hpp"

namespace zozide::test {

struct Answer {
    bool ok = false;
    std::string body;  // compact JSON when ok, the error text otherwise
    int count = 0;  // how many times the call was answered
};

class AnswerBox {
public:
    Responder responder();
    // Waits until the call is answered (or `limit` passes) and gives the answer.
    std::optional<Answer> wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The answer so far, without waiting.
    std::optional<Answer> peek();

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        Answer answer;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A call of `name` with JSON `arguments`, answered into `box`.
CommandCall make_call(std::string name, nlohmann::json arguments, AnswerBox& box);

}  // namespace zozide::test
