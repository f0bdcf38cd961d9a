/*
 * AnswerBox keeps its answer in shared state that every Responder it makes also holds, so answers
 * may come from any thread and outlive the box; wait() and peek() copy it under the same lock.
 */
#include "support/recording_responder.hpp"

namespace zozide::test {

Responder AnswerBox::responder()
{
    auto state = state_;
    return Responder([state](bool ok, std::string body) {
        std::lock_guard lock(state->mutex);
        state->answer.ok = ok;
        state->answer.body = std::move(body);
        // A later answer overwrites the earlier one, and count shows how many answers came.
        ++state->answer.count;
        state->cv.notify_all();
    });
}

std::optional<Answer> AnswerBox::wait(std::chrono::milliseconds limit)
{
    std::unique_lock lock(state_->mutex);
    if (!state_->cv.wait_for(lock, limit, [&] { return state_->answer.count > 0; }))
        return std::nullopt;
    return state_->answer;
}

std::optional<Answer> AnswerBox::peek()
{
    std::lock_guard lock(state_->mutex);
    if (state_->answer.count == 0) return std::nullopt;
    return state_->answer;
}

CommandCall make_call(std::string name, nlohmann::json arguments, AnswerBox& box)
{
    CommandCall call;
    call.name = std::move(name);
    call.arguments = std::move(arguments);
    call.responder = box.responder();
    return call;
}

}  // namespace zozide::test
