// The simulated device's desktop: a TigerVNC server (Xvnc) on a display of
// its own, without a VNC password and reachable on 127.0.0.1 only, whose root
// window is painted in `background` and which shows an xterm running a shell
// that writes a trace line when each typed command starts and ends:
//   start <command>
//   end <exit status> <command>
// With `animate`, the whole screen is redrawn without pause instead (the frame
// number in the top left block's colour), for frame-rate measurements.
//
// Owns the child processes; they also end when this process dies (parent-death
// signal). start(), stop() and the destructor run on the main thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace zozide::sim {

struct DesktopOptions {
    std::filesystem::path state;  // the trace and the shell's start file go here
    int width = 1024;
    int height = 768;
    bool animate = false;
};

// The background colour of the desktop, 0xRRGGBB.
constexpr std::uint32_t background = 0x2e8b57;

class Desktop {
public:
    explicit Desktop(DesktopOptions options);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // Starts Xvnc, paints it and starts the xterm; throws std::runtime_error.
    void start();
    // Ends the xterm, the painter and Xvnc; the VNC port then refuses.
    void stop();

    bool running() const { return vnc_pid_ > 0; }
    int display() const { return display_; }
    unsigned short vnc_port() const { return vnc_port_.load(); }
    std::filesystem::path trace_file() const { return options_.state / "trace"; }
    // The output of Xvnc and the xterm.
    std::filesystem::path log_file() const { return options_.state / "desktop.log"; }

private:
    void paint_background();
    void animate();

    DesktopOptions options_;
    pid_t vnc_pid_ = -1;
    pid_t xterm_pid_ = -1;
    int display_ = -1;
    std::atomic<unsigned short> vnc_port_{0};  // read by the device's thread
    std::atomic<bool> stopping_{false};
    std::thread painter_;
};

}  // namespace zozide::sim
