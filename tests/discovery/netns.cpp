/*
 * Test helpers that run programs and build network namespaces with the `ip` tool. run_program
 * spawns a program with its standard output and error sent to pipes, reads both to their end and
 * then waits for it; every Netns and Lab operation is such a run of `ip`. A Netns owns one named
 * namespace and deletes it when destroyed, and a Lab owns two of them joined by a veth pair.
 * run_in_netns enters a namespace on a separate thread, and in_named_netns compares this process's
 * namespace with those under /run/netns.
 */
#include "discovery/netns.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zozide::test {

namespace {

// Splits at single spaces and skips the empty pieces that leading or doubled spaces leave. Traced
// for "a  b": "a" is taken, then a piece starting with a space is skipped, then "b" is taken at
// npos. A trailing space adds nothing.
std::vector<std::string> split_words(std::string_view words)
{
    std::vector<std::string> parts;
    while (!words.empty()) {
        const std::size_t space = words.find(' ');
        if (space != 0) parts.emplace_back(words.substr(0, space));
        if (space == std::string_view::npos) break;
        words.remove_prefix(space + 1);
    }
    return parts;
}

// Reads both pipes to their end, whichever fills first.
void drain(int out_fd, int err_fd, std::string& out, std::string& err)
{
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    char buffer[4096];
    // A descriptor set to -1 is ignored by poll, so a finished pipe drops out while the other is
    // still read. A poll failure other than EINTR ends the loop.
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // End of file (n == 0), or a read error other than EINTR, closes that pipe; a read
            // interrupted by EINTR leaves the pipe for the next poll.
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv)
{
    int out_pipe[2];
    int err_pipe[2];
    // Both pipes are close-on-exec so that the child does not inherit extra copies of them. The
    // dup2 actions still give the child the write ends as its standard output and error, since
    // dup2 clears the flag on the new descriptor.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp searches PATH for args[0] and returns an error number rather than setting
    // errno.
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // Next the parent closes its own write ends. Without that, drain would never see end of file,
    // because the parent itself would still hold a writer open.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    RunResult result;
    // Drain runs even when the spawn failed; the write ends are closed by then, so it finds end of
    // file.
    drain(out_pipe[0], err_pipe[0], result.out, result.err);
    if (spawned != 0) {
        // A spawn failure is reported in err, and status stays at -1.
        result.err = argv[0] + ": " + std::strerror(spawned);
        return result;
    }
    int status = 0;
    // waitpid is retried on EINTR. A child that ends by a signal leaves status at -1.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

std::unique_ptr<Netns> Netns::create(std::string_view role, std::string* why)
{
    // The process id and a per-process counter keep names distinct within and across running test
    // processes, e.g. "zozide-client-4242-0" and then "zozide-client-4242-1".
    static std::atomic<int> serial{0};
    std::string name = "zozide-" + std::string(role) + "-" + std::to_string(::getpid()) + "-" +
                       std::to_string(serial.fetch_add(1));
    const RunResult made = run_program({"ip", "netns", "add", name});
    if (made.status != 0) {
        if (why != nullptr) *why = "cannot create a network namespace (needs root and iproute2): " + made.err;
        return nullptr;
    }
    return std::unique_ptr<Netns>(new Netns(std::move(name)));
}

Netns::~Netns() { run_program({"ip", "netns", "del", name_}); }

void Netns::ip(std::string_view words) const
{
    // `-n` makes ip act in the namespace without the caller entering it, so ip("link set lo up")
    // runs `ip -n <name> link set lo up`.
    std::vector<std::string> argv = {"ip", "-n", name_};
    for (std::string& word : split_words(words)) argv.push_back(std::move(word));
    const RunResult result = run_program(argv);
    if (result.status != 0) throw std::runtime_error("ip -n " + name_ + " " + std::string(words) + ": " + result.err);
}

RunResult Netns::exec(const std::vector<std::string>& argv) const
{
    // `ip netns exec` takes the program and its arguments after the namespace name, so argv is
    // appended unchanged.
    std::vector<std::string> full = {"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_program(full);
}

Lab::Lab(std::unique_ptr<Netns> client, std::unique_ptr<Netns> peer)
    : client_(std::move(client)), peer_(std::move(peer))
{
}

std::unique_ptr<Lab> Lab::create(std::string* why)
{
    // If the peer cannot be made, returning destroys the client pointer, which deletes the client
    // namespace. If an ip call below throws, both namespaces are deleted the same way as the
    // pointers unwind.
    auto client = Netns::create("client", why);
    if (!client) return nullptr;
    auto peer = Netns::create("peer", why);
    if (!peer) return nullptr;
    client->ip("link set lo up");
    peer->ip("link set lo up");
    // The pair is created in the client and its p0 end is moved into the peer in the same command,
    // so both namespaces must already exist.
    client->ip("link add c0 type veth peer name p0 netns " + peer->name());
    client->ip("link set c0 up");
    peer->ip("link set p0 up");
    client->ip("route add 192.0.2.1/32 dev c0");
    peer->ip("addr add 192.0.2.1/32 dev p0");
    peer->ip("route add default dev p0");
    return std::unique_ptr<Lab>(new Lab(std::move(client), std::move(peer)));
}

void Lab::own_address(const std::string& own, const std::string& route) const
{
    // The own address is a /32, so the route target can only be reached via the gateway, with this
    // address as the source.
    client_->ip("addr add " + own + "/32 dev c0");
    client_->ip("route add " + route + " via 192.0.2.1 dev c0 src " + own);
    // More specific than the networks the peer answers for, so that the
    // client's own addresses stay the client's.
    peer_->ip("route add " + own + "/32 dev p0 table local");
}

// A `local` route for the whole network on lo, in the peer's local table, makes the peer take
// those addresses as its own. stop_answering_for deletes exactly this route, so the two commands
// must keep matching words.
void Lab::answer_for(const std::string& network) const { peer_->ip("route add local " + network + " dev lo table local"); }

void Lab::stop_answering_for(const std::string& network) const
{
    peer_->ip("route del local " + network + " dev lo table local");
}

void run_in_netns(const Netns& netns, const std::function<void()>& work)
{
    std::exception_ptr failure;
    // setns changes only the calling thread's namespace. Entering on a fresh thread that then ends
    // leaves the caller's thread and the rest of the process where they were.
    std::thread entered([&] {
        try {
            const std::string path = "/run/netns/" + netns.name();
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw std::runtime_error("cannot open " + path);
            const int entered_ns = ::setns(fd, CLONE_NEWNET);
            ::close(fd);
            if (entered_ns != 0) throw std::runtime_error("cannot enter " + path + ": " + std::strerror(errno));
            work();
        } catch (...) {
            // The exception is carried out as an exception_ptr, since one escaping a std::thread
            // would terminate the process. The join happens before the rethrow, so failure is read
            // only after the thread has finished.
            failure = std::current_exception();
        }
    });
    entered.join();
    if (failure) std::rethrow_exception(failure);
}

bool in_named_netns()
{
    // Two namespace files refer to the same namespace when their inode and device match. If
    // /run/netns cannot be opened, the error code leaves the loop empty and the answer is false.
    struct stat own {};
    if (::stat("/proc/self/ns/net", &own) != 0) return false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
        struct stat named {};
        if (::stat(entry.path().c_str(), &named) == 0 && named.st_ino == own.st_ino && named.st_dev == own.st_dev)
            return true;
    }
    return false;
}

}  // namespace zozide::test
