// RestartLimit: decides whether the window's page is loaded again after its
// web process has ended. It keeps the times of the recent ends; once `limit`
// ends fall within `window`, it answers no from then on, so that a page that
// keeps killing its web process does not loop. Plain data: the shell keeps
// one on the GTK main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace zozide::shell {

class RestartLimit {
public:
    using Clock = std::chrono::steady_clock;

    RestartLimit(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

    // Records an end at `now`; true when the page is to be loaded again.
    bool record_end(Clock::time_point now)
    {
        if (stopped_) return false;
        while (!ends_.empty() && now - ends_.front() >= window_) ends_.pop_front();
        ends_.push_back(now);
        if (ends_.size() >= limit_) stopped_ = true;
        return !stopped_;
    }

    bool stopped() const { return stopped_; }

private:
    std::size_t limit_;
    Clock::duration window_;
    std::deque<Clock::time_point> ends_;  // at most `limit_` entries
    bool stopped_ = false;
};

}  // namespace zozide::shell
