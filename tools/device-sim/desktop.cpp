/*
 * Runs the simulated device's desktop as child processes: Xvnc on a loopback-only port and a
 * display of its own, then either an xterm whose shell writes start and end trace lines, or a
 * painter thread that redraws the screen 60 times a second. spawn builds every exec argument
 * before it forks and ties each child's life to this process; end_child terminates and reaps a
 * child. start must finish reading the display number from Xvnc before anything connects to the
 * display. stop sets the flag the painter polls, joins it, then ends the xterm before Xvnc.
 */
#include "desktop.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace zozide::sim {

namespace {

// The xterm's shell: a trace line as each typed command starts (PS0) and as
// it ends (PROMPT_COMMAND, with its exit status); "ready" at the first prompt.
constexpr const char* shell_rc = R"rc(PS1='zolt$ '
HISTCONTROL=
HISTFILE=
__trace() { printf '%s\n' "$*" >> "$ZOLT_TRACE"; }
__number() { HISTTIMEFORMAT= history 1 | awk '{print $1}'; }
__command() { HISTTIMEFORMAT= history 1 | sed 's/^ *[0-9]* *//'; }
PS0='$([ "$(__number)" != "$__last" ] && __trace "start $(__command)")'
__prompt() {
    local status=$? n=$(__number)
    if [ -z "$__seen" ]; then __seen=1; __trace ready
    elif [ "$n" != "$__last" ]; then __trace "end $status $(__command)"; fi
    __last=$n
}
PROMPT_COMMAND=__prompt
)rc";

// Starts `argv` as a child that ends with this process (parent-death signal),
// with the default signal mask, the inherited environment with `env`'s
// NAME=value items in place of the variables of those names (an inherited
// DISPLAY would otherwise come first and win), its output appended to `log`
// and `keep_fd` left open. Everything the child needs is made before the fork: this
// process has other threads, so the child may only make plain system calls.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::filesystem::path& log, int keep_fd = -1)
{
    // argv and envp hold pointers into the caller's strings, which stay alive until execvpe,
    // because the child runs inside this call.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& item : env) envp.push_back(const_cast<char*>(item.c_str()));
    // A variable that env also sets is skipped here: "DISPLAY=:3" yields the name "DISPLAY=", so
    // an inherited "DISPLAY=:0" is dropped, while "DISPLAYX=1" is kept because the '=' is part of
    // the name.
    for (char** e = environ; *e; ++e) {
        const std::string_view inherited(*e);
        const auto set_here = [&](const std::string& item) {
            const auto name = item.substr(0, item.find('=') + 1);
            return inherited.starts_with(name);
        };
        if (std::none_of(env.begin(), env.end(), set_here)) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    sigset_t none;
    sigemptyset(&none);
    // Opened before the fork because the child may only make plain system calls; if the open
    // fails, the child keeps this process's output.
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    // Both the parent and a failed fork close the parent's copy of the log descriptor; only the
    // child has it at exec.
    if (pid < 0 || pid > 0) {
        if (log_fd >= 0) ::close(log_fd);
        if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        return pid;
    }

    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, the child has already been reparented and would
    // never receive the death signal, so it exits.
    if (::getppid() != parent) ::_exit(127);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // stdin comes from /dev/null so the child never reads this process's input.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    if (log_fd >= 0) {
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
    }
    // Clearing FD_CLOEXEC lets this one descriptor survive exec, while the rest opened with
    // O_CLOEXEC close.
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
}

void end_child(pid_t& pid)
{
    // Non-positive values mean no child was started or it has already ended, so stop() can call
    // this repeatedly.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Marks the child as gone after waitpid has reaped it.
    pid = -1;
}

unsigned short free_loopback_port()
{
    // Binding to port 0, which the zeroed address leaves in place, lets the kernel pick a free
    // loopback port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free loopback port for the VNC server");
    }
    ::close(fd);
    // getsockname reports the chosen port; closing the socket releases it so that Xvnc can bind
    // it.
    return ntohs(addr.sin_port);
}

// The display number that Xvnc writes to `fd` once it accepts clients.
int read_display(int fd, pid_t server)
{
    std::string text;
    char c;
    while (text.find('\n') == std::string::npos) {
        // Reads one byte at a time so that nothing after the newline is consumed.
        const auto n = ::read(fd, &c, 1);
        // End of file means every write end is closed: this process has closed its own, so Xvnc
        // has exited or closed it without writing a number.
        if (n <= 0) {
            int status = 0;
            ::waitpid(server, &status, WNOHANG);
            throw std::runtime_error(
                "Xvnc did not start (is tigervnc-standalone-server installed?); see desktop.log");
        }
        text += c;
    }
    // "3\n" gives display 3; stoi stops at the newline.
    return std::stoi(text);
}

// Owns one Xlib connection to display ":N" and closes it when it leaves scope; copying is deleted
// so the connection is closed only once.
struct DisplayConnection {
    Display* display;
    explicit DisplayConnection(int number) : display(XOpenDisplay((":" + std::to_string(number)).c_str()))
    {
        if (!display) throw std::runtime_error("cannot open the VNC server's display");
    }
    ~DisplayConnection() { XCloseDisplay(display); }
    DisplayConnection(const DisplayConnection&) = delete;
    DisplayConnection& operator=(const DisplayConnection&) = delete;
};

}  // namespace

Desktop::Desktop(DesktopOptions options) : options_(std::move(options)) {}

Desktop::~Desktop()
{
    stop();
}

void Desktop::start()
{
    // Calling start while Xvnc is still running does nothing.
    if (running()) return;
    vnc_port_ = free_loopback_port();
    int pipe_fds[2];
    // Both ends are close-on-exec; spawn clears the flag on the write end only in the Xvnc child.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string geometry = std::to_string(options_.width) + "x" + std::to_string(options_.height);
    vnc_pid_ =
        spawn({"Xvnc", "-displayfd", std::to_string(pipe_fds[1]), "-geometry", geometry, "-depth", "24",
               "-SecurityTypes", "None", "-localhost", "-interface", "127.0.0.1", "-rfbport",
               std::to_string(vnc_port_), "-nolisten", "tcp", "-AlwaysShared", "-desktop", "ZOLT device"},
              {}, log_file(), pipe_fds[1]);
    ::close(pipe_fds[1]);
    try {
        // Only after Xvnc writes the display number can the painter or the xterm connect to it.
        display_ = read_display(pipe_fds[0], vnc_pid_);
    } catch (...) {
        ::close(pipe_fds[0]);
        // On failure Xvnc is ended and vnc_pid_ goes back to -1, so running() is false and start
        // can be tried again.
        end_child(vnc_pid_);
        throw;
    }
    ::close(pipe_fds[0]);

    if (options_.animate) {
        // Cleared before the thread starts, so a desktop restarted after stop draws again instead
        // of exiting at once.
        stopping_ = false;
        painter_ = std::thread([this] { animate(); });
        return;
    }
    paint_background();
}

void Desktop::paint_background()
{
    DisplayConnection x(display_);
    Window root = DefaultRootWindow(x.display);
    XSetWindowBackground(x.display, root, background);
    XClearWindow(x.display, root);
    // Selected before the xterm is spawned, so the MapNotify for its top-level window, a child of
    // the root, cannot be missed.
    XSelectInput(x.display, root, SubstructureNotifyMask);
    XSync(x.display, False);

    const auto rc = options_.state / "shell.rc";
    std::ofstream(rc) << shell_rc;
    const std::string display = "DISPLAY=:" + std::to_string(display_);
    const std::string trace = "ZOLT_TRACE=" + trace_file().string();
    xterm_pid_ = spawn({"xterm", "-geometry", "80x24+96+96", "-bg", "#101018", "-fg", "#e8e8e8", "-title",
                        "ZOLT shell", "-e", "bash", "--rcfile", rc.string(), "-i"},
                       {display, trace, "TERM=xterm"}, log_file());

    // Keys go where the pointer is: put it in the middle of the xterm once it shows.
    XEvent event;
    // The 20 seconds cover the whole wait, not each poll.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        // Xlib may already hold queued events, so the socket is polled only when none are pending.
        if (XPending(x.display) == 0) {
            pollfd wait{ConnectionNumber(x.display), POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                limit - std::chrono::steady_clock::now());
            // The poll uses the milliseconds left until the deadline; a timeout or a poll error
            // both mean the xterm did not appear.
            if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
                throw std::runtime_error("the xterm did not show (is xterm installed?)");
            continue;
        }
        XNextEvent(x.display, &event);
        // Other events are read and dropped; the first map of a root child is taken to be the
        // xterm.
        if (event.type == MapNotify) break;
    }
    XWindowAttributes at{};
    XGetWindowAttributes(x.display, event.xmap.window, &at);
    // PointerRoot makes keyboard focus follow the pointer, so moving the pointer is what sends
    // keys to the xterm.
    XSetInputFocus(x.display, PointerRoot, RevertToPointerRoot, CurrentTime);
    // A window at (96, 96) that is 500x300 puts the pointer at (346, 246).
    XWarpPointer(x.display, None, root, 0, 0, 0, 0, at.x + at.width / 2, at.y + at.height / 2);
    XSync(x.display, False);
}

void Desktop::animate()
{
    DisplayConnection x(display_);
    Window root = DefaultRootWindow(x.display);
    GC gc = XCreateGC(x.display, root, 0, nullptr);
    // 1000000 / 60 gives 16666 microseconds per frame.
    const auto period = std::chrono::microseconds(1000000 / 60);
    auto next = std::chrono::steady_clock::now();
    // stopping_ is checked once per frame, so stop() waits at most one frame for the join.
    for (std::uint32_t frame = 1; !stopping_; ++frame) {
        // Moving stripes over the whole screen, and the frame number in the
        // top left block (red: low byte, green: high byte).
        const int stripe = 32;
        // Starting two stripes left of zero means the shifted stripes still cover the left edge.
        for (int x0 = -stripe * 2; x0 < options_.width; x0 += stripe) {
            // The stripes move 4 pixels per frame and wrap every 64: frame 20 gives 80 % 64 = 16.
            const int shift = static_cast<int>(frame * 4 % (stripe * 2));
            // Division truncates toward zero, so x0 = -32 gives -1, which is odd, and x0 = -64
            // gives -2, which is even.
            const bool odd = ((x0 / stripe) & 1) != 0;
            XSetForeground(x.display, gc, odd ? 0x3050a0 + (frame & 0x3f) : 0xd0c040 - (frame & 0x3f));
            XFillRectangle(x.display, root, gc, x0 + shift, 0, stripe,
                           static_cast<unsigned>(options_.height));
        }
        // Frame 300 (0x12C) paints 0x2C0140: red 0x2C, green 0x01, blue fixed at 0x40.
        XSetForeground(x.display, gc, ((frame & 0xff) << 16) | (((frame >> 8) & 0xff) << 8) | 0x40);
        // Drawn after the stripes so that they never cover the frame block.
        XFillRectangle(x.display, root, gc, 0, 0, 64, 64);
        // Waits until the server has handled every drawing request, so a frame is complete before
        // the next tick.
        XSync(x.display, False);
        next += period;
        // next advances by a fixed period rather than from the current time, so a late frame is
        // followed by frames with no sleep until the schedule catches up.
        std::this_thread::sleep_until(next);
    }
    XFreeGC(x.display, gc);
}

void Desktop::stop()
{
    // Set before the join; otherwise the painter never leaves its loop.
    stopping_ = true;
    // The painter is joined before Xvnc is ended, so its display connection closes while the
    // server still exists.
    if (painter_.joinable()) painter_.join();
    end_child(xterm_pid_);
    end_child(vnc_pid_);
    // vnc_port_ is atomic because the device's thread reads it; after a stop that thread sees 0.
    vnc_port_ = 0;
    display_ = -1;
}

}  // namespace zozide::sim
