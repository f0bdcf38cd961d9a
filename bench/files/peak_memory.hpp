// The process's resident memory as the kernel counts it, for the file
// benchmarks' memory figures: the current size, and a peak that can be reset.
#pragma once

#include <fstream>
#include <string>

namespace zozide::bench {

// A value in kB from /proc/self/status ("VmRSS", "VmHWM").
inline long status_kb(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

// Resets the peak to the current resident size; gives that size in kB.
inline long reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_kb("VmRSS");
}

// The growth of the peak since `base` (from reset_peak), in kB.
inline long peak_growth_kb(long base) { return status_kb("VmHWM") - base; }

}  // namespace zozide::bench
