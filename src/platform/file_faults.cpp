/*
 * Injects file faults through one plan at a time. The constructor claims a process-wide atomic
 * slot, and the destructor empties it. injected_file_fault reads the slot and passes each
 * operation to decide. decide counts the operation and walks the rules under the plan's mutex. The
 * first rule that fires sets the result, and a rule that fires without and_after is removed.
 */
#include "platform/file_faults.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace zozide::platform {
namespace {

// The plan in force. Lives only in the tests' programs.
std::atomic<FileFaults*> current{nullptr};

}  // namespace

struct FileFaults::Plan {
    struct Rule {
        bool any_op = false;  // counts every operation, not only `op`
        FileOp op{};
        // Counts down one step per matching operation. For fail_from(3, EIO), operations one and
        // two bring it to 1, and the third fails with EIO. A countdown of 0 or 1 fires at once.
        unsigned countdown = 1;  // fires when it reaches 1
        bool and_after = false;
        int err = 0;  // 0: throw
    };
    mutable std::mutex mutex;
    std::vector<Rule> rules;
    unsigned operations = 0;
};

FileFaults::FileFaults() : plan_(std::make_unique<Plan>())
{
    // Fails when another FileFaults is already in the slot.
    FileFaults* none = nullptr;
    if (!current.compare_exchange_strong(none, this)) throw std::logic_error("a FileFaults is already in force");
}

FileFaults::~FileFaults() { current.store(nullptr); }

void FileFaults::fail_every(FileOp op, int err)
{
    std::lock_guard lock(plan_->mutex);
    plan_->rules.push_back({false, op, 1, true, err});
}

void FileFaults::fail_from(unsigned nth, int err, bool and_after)
{
    std::lock_guard lock(plan_->mutex);
    plan_->rules.push_back({true, FileOp{}, nth, and_after, err});
}

void FileFaults::throw_on(FileOp op)
{
    std::lock_guard lock(plan_->mutex);
    plan_->rules.push_back({false, op, 1, false, 0});
}

unsigned FileFaults::operations() const
{
    std::lock_guard lock(plan_->mutex);
    return plan_->operations;
}

int FileFaults::decide(FileOp op)
{
    std::unique_lock lock(plan_->mutex);
    ++plan_->operations;
    int outcome = -1;  // none yet
    // Each matching rule is advanced, even after an outcome is chosen, so the other rules keep
    // counting.
    for (auto it = plan_->rules.begin(); it != plan_->rules.end();) {
        if (!it->any_op && it->op != op) {
            ++it;
            continue;
        }
        if (it->countdown > 1) {
            --it->countdown;
            ++it;
            continue;
        }
        // Later rules that fire are still consumed, but they do not change the outcome.
        if (outcome < 0) outcome = it->err;
        if (it->and_after) ++it;
        else it = plan_->rules.erase(it);
    }
    if (outcome < 0) return 0;
    lock.unlock();
    if (outcome == 0) throw std::runtime_error("injected fault");
    return outcome;
}

int injected_file_fault(FileOp op)
{
    FileFaults* faults = current.load();
    return faults == nullptr ? 0 : faults->decide(op);
}

}  // namespace zozide::platform
