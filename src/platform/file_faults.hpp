// Failure injection behind the file interface (file_io.hpp), for tests. While
// a FileFaults lives, every file operation asks it first whether to fail (and
// with which errno) or to throw. Its code is built only into the tests'
// library zozide_file_faults; the application, which does not link it, skips
// the question with one null test. Operations on every thread see the plan;
// it keeps its own lock.
#pragma once

#include <memory>

#include "platform/file_io.hpp"

namespace zozide::platform {

class FileFaults {
public:
    FileFaults();  // at most one at a time
    ~FileFaults();
    FileFaults(const FileFaults&) = delete;
    FileFaults& operator=(const FileFaults&) = delete;

    // Every call of `op` from now on fails with `err`.
    void fail_every(FileOp op, int err);
    // The `nth` file operation from now on, of any kind, fails with `err`;
    // with `and_after`, so does every operation after it.
    void fail_from(unsigned nth, int err, bool and_after = false);
    // The next call of `op` throws std::runtime_error("injected fault").
    void throw_on(FileOp op);

    // How many file operations have run (or failed) under this plan.
    unsigned operations() const;

    // What `op` does now: 0 to run, else the errno to fail with. Throws for
    // a throw rule.
    int decide(FileOp op);

private:
    struct Plan;
    std::unique_ptr<Plan> plan_;
};

// For file_io: what `op` does now under the plan in force (0 without one).
// A weak symbol: defined only where zozide_file_faults is linked.
[[gnu::weak]] int injected_file_fault(FileOp op);

}  // namespace zozide::platform
