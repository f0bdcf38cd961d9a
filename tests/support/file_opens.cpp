// zozide_file_opens FILE: prints "ready" once it watches FILE, then "open"
// each time a process opens it (inotify), until it is ended. The window tests
// use it to see the application's page at work from outside: every load of
// the page asks for the paired devices, which opens their file.
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: zozide_file_opens FILE\n");
        return 2;
    }
    const int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, argv[1], IN_OPEN) < 0) {
        std::perror("zozide_file_opens");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return 1;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->mask & IN_OPEN) std::printf("open\n");
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        std::fflush(stdout);
    }
}
