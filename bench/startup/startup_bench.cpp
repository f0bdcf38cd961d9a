// Start-up time of the application beside WebKitGTK's MiniBrowser, in one run
// under a private Xvfb display: the time from the start of the process until
// the page's init has run.
//
// How init is seen from outside, the same way for both: the page's init asks
// for the paired devices at once, so the first opening of nodes.json (an
// inotify IN_OPEN in a throw-away home) marks it for the application. For
// MiniBrowser, which opens a copy of the same page from a local file (its
// script path made relative, as a file URL needs), a module script placed
// after the page's own runs right after init and, once init has set the status
// line, loads a marker image, whose opening marks it. Each run starts a fresh process on a fresh home; the
// figures are printed, nothing is judged.
//
//   zozide-bench-startup ZOZIDE MINIBROWSER UI_DIR [RUNS]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int keep_fd = -1)
{
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    ::setpgid(0, 0);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
}

void end_group(pid_t pid)
{
    ::kill(-pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// A private X display; its number.
struct Display {
    pid_t pid = -1;
    std::string name;
    Display()
    {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        pid = spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1400x1000x24",
                     "-nolisten", "tcp", "-noreset"},
                    {}, fds[1]);
        ::close(fds[1]);
        std::string text;
        char c;
        while (text.find('\n') == std::string::npos && ::read(fds[0], &c, 1) == 1) text += c;
        ::close(fds[0]);
        if (text.empty()) throw std::runtime_error("Xvfb gave no display");
        name = ":" + text.substr(0, text.find('\n'));
    }
    ~Display() { end_group(pid); }
};

struct Home {
    fs::path root;
    Home()
    {
        std::string pattern = (fs::temp_directory_path() / "zozide-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        root = pattern;
        fs::create_directories(root / "config" / "ZoltBridge");
        fs::create_directories(root / "data");
        fs::create_directories(root / "cache");
        std::ofstream(root / "config" / "ZoltBridge" / "nodes.json") << "{\n  \"nodes\": []\n}";
    }
    ~Home()
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    std::vector<std::string> env(const std::string& display) const
    {
        std::vector<std::string> out = {"HOME=" + root.string(),
                                        "XDG_CONFIG_HOME=" + (root / "config").string(),
                                        "XDG_DATA_HOME=" + (root / "data").string(),
                                        "XDG_CACHE_HOME=" + (root / "cache").string(),
                                        "DISPLAY=" + display,
                                        "GDK_BACKEND=x11",
                                        "NO_AT_BRIDGE=1",
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string()};
        if (const char* path = std::getenv("PATH")) out.push_back(std::string("PATH=") + path);
        return out;
    }
};

// Milliseconds from the start of `argv` until `marker` in `folder` is opened; nothing after 30 s.
std::optional<double> time_until_open(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env, const fs::path& folder,
                                      const std::string& marker)
{
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_OPEN) < 0)
        throw std::runtime_error("inotify on " + folder.string());
    const auto start = Clock::now();
    const pid_t pid = spawn(argv, env);
    std::optional<double> ms;
    const auto limit = start + std::chrono::seconds(30);
    alignas(inotify_event) char buffer[4096];
    while (!ms) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
        pollfd wait{watch, POLLIN, 0};
        if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) <= 0) break;
        const auto n = ::read(watch, buffer, sizeof buffer);
        for (char* p = buffer; n > 0 && p < buffer + n;) {
            auto* event = reinterpret_cast<inotify_event*>(p);
            if (event->len > 0 && marker == event->name)
                ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            p += sizeof(inotify_event) + event->len;
        }
    }
    end_group(pid);
    ::close(watch);
    return ms;
}

// The page copied for a file URL, with the marker script after the page's own.
fs::path page_copy(const fs::path& ui, const fs::path& into)
{
    fs::copy(ui, into, fs::copy_options::recursive);
    std::string html = read_file(into / "index.html");
    const std::string script = "src=\"/main.js\"";
    const auto at = html.find(script);
    if (at == std::string::npos) throw std::runtime_error("index.html holds no /main.js script");
    html.replace(at, script.size(), "src=\"main.js\"");
    const auto body_end = html.rfind("</body>");
    html.insert(body_end == std::string::npos ? html.size() : body_end,
                "<script type=\"module\">if (document.getElementById(\"status\").textContent === \"Ready.\") "
                "new Image().src = \"marker.png\";</script>\n");
    std::ofstream(into / "index.html", std::ios::trunc) << html;
    // A one-pixel PNG.
    static const unsigned char png[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
        0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x00, 0x02, 0x00, 0x00, 0x05, 0x00,
        0x01, 0xe9, 0xfa, 0xdc, 0xd8, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    std::ofstream(into / "marker.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png), sizeof png);
    return into / "index.html";
}

void print_row(const char* name, std::vector<double> ms)
{
    if (ms.empty()) {
        std::printf("  %-12s no run saw init\n", name);
        return;
    }
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double m : ms) sum += m;
    std::printf("  %-12s median %7.1f ms   mean %7.1f ms   min %7.1f ms   max %7.1f ms   (%zu runs)\n", name,
                ms[ms.size() / 2], sum / static_cast<double>(ms.size()), ms.front(), ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: zozide-bench-startup ZOZIDE MINIBROWSER UI_DIR [RUNS]\n");
        return 2;
    }
    const std::string zozide = argv[1], minibrowser = argv[2];
    const fs::path ui = argv[3];
    const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 7;
    for (const auto& p : {zozide, minibrowser}) {
        if (::access(p.c_str(), X_OK) != 0) {
            std::printf("startup benchmark skipped: %s is missing\n", p.c_str());
            return 0;
        }
    }
    try {
        Display display;
        std::vector<double> app_ms, browser_ms;
        // One untimed start of each first, so that both meet warm file caches.
        for (int i = -1; i < runs; ++i) {
            {
                Home home;
                auto ms = time_until_open({zozide}, home.env(display.name),
                                          home.root / "config" / "ZoltBridge", "nodes.json");
                if (ms && i >= 0) app_ms.push_back(*ms);
            }
            {
                Home home;
                const fs::path page = page_copy(ui, home.root / "page");
                // Module scripts from a file URL need file access allowed.
                auto ms = time_until_open(
                    {minibrowser, "--allow-file-access-from-file-urls=true", "file://" + page.string()},
                    home.env(display.name), home.root / "page", "marker.png");
                if (ms && i >= 0) browser_ms.push_back(*ms);
            }
        }
        std::printf("start-up until the page's init has run (Xvfb %s):\n", display.name.c_str());
        print_row("zozide", app_ms);
        print_row("MiniBrowser", browser_ms);
        if (!app_ms.empty() && !browser_ms.empty()) {
            std::sort(app_ms.begin(), app_ms.end());
            std::sort(browser_ms.begin(), browser_ms.end());
            std::printf("  ratio of medians zozide / MiniBrowser: %.2f (goal: at most 1.20)\n",
                        app_ms[app_ms.size() / 2] / browser_ms[browser_ms.size() / 2]);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zozide-bench-startup: %s\n", e.what());
        return 1;
    }
    return 0;
}
