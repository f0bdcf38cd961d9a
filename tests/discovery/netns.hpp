// Network namespaces that a test makes for itself, so that the real sweep and
// the route look-ups run against addresses and routes of the test's own
// choosing and never against the machine's own networks. Made with
// `ip netns add` under names unique to the process; each is deleted, with
// every link inside it, when its object goes. Main test thread only, except
// run_in_netns, which enters a namespace on a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zozide::test {

struct RunResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a program (searched in PATH) and waits for it.
RunResult run_program(const std::vector<std::string>& argv);

class Netns {
public:
    // A new empty namespace, or nothing with the reason in `why` when this
    // machine or user cannot make one.
    static std::unique_ptr<Netns> create(std::string_view role, std::string* why);
    ~Netns();
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    const std::string& name() const { return name_; }

    // `ip -n {name} {words}`, the words split at spaces; throws
    // std::runtime_error with ip's message when it fails.
    void ip(std::string_view words) const;

    // Runs a program inside the namespace (`ip netns exec`).
    RunResult exec(const std::vector<std::string>& argv) const;

private:
    explicit Netns(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// Calls `work` on a thread that has entered `netns`: sockets that it opens
// belong to that namespace for their whole life, whichever thread uses them
// afterwards. Rethrows what `work` throws.
void run_in_netns(const Netns& netns, const std::function<void()>& work);

}  // namespace zozide::test
