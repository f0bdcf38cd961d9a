/*
 * Checks RestartLimit(3, 30s), which records each end time and returns whether a reload may
 * follow. An end returns false when it is the third within a 30-second window. After that, every
 * later end also returns false, and stopped() reports it.
 */
#include "shell/restart_limit.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zozide::shell {
namespace {

using namespace std::chrono_literals;

TEST(RestartLimit, ThreeEndsWithinTheWindowStopTheReloads)
{
    struct Case {
        const char* name;
        std::vector<std::chrono::milliseconds> ends;  // since the start
        std::vector<bool> reloads;
    };
    // At 29.999 s the first end still counts, so the third end stops reloads; at exactly 30 s it
    // no longer does. In {0, 31s, 40s, 45s}, the ends at 31, 40 and 45 s fall within 30 s, so the
    // fourth stops.
    const Case cases[] = {
        {"one end", {0ms}, {true}},
        {"two quick ends", {0ms, 10ms}, {true, true}},
        {"three quick ends", {0ms, 10ms, 20ms}, {true, true, false}},
        {"the third just inside the window", {0ms, 1s, 29'999ms}, {true, true, false}},
        {"the first has left the window", {0ms, 1s, 30s}, {true, true, true}},
        {"spread out ends never stop", {0ms, 20s, 40s, 60s, 80s}, {true, true, true, true, true}},
        {"a burst after a quiet end", {0ms, 31s, 40s, 45s}, {true, true, true, false}},
        {"stopped stays stopped", {0ms, 1ms, 2ms, 10min, 20min}, {true, true, false, false, false}},
    };
    for (const Case& c : cases) {
        RestartLimit limit(3, 30s);
        // A fixed start one hour past the clock's zero keeps the results independent of the real
        // time.
        const auto start = RestartLimit::Clock::time_point{} + 1h;
        std::vector<bool> seen;
        for (auto end : c.ends) seen.push_back(limit.record_end(start + end));
        EXPECT_EQ(seen, c.reloads) << c.name;
        EXPECT_EQ(limit.stopped(), !c.reloads.back()) << c.name;
    }
}

}  // namespace
}  // namespace zozide::shell
