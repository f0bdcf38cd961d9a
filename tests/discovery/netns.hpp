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

// Two namespaces joined by a veth pair (c0 in the client, p0 in the peer):
// the client, where the command runs, and the peer, its gateway 192.0.2.1,
// which stands for every host of the networks it is told to answer for.
// Addresses the peer does not answer for are silent: it drops what it
// receives for them (it forwards nothing).
class Lab {
public:
    static std::unique_ptr<Lab> create(std::string* why);

    const Netns& client() const { return *client_; }
    const Netns& peer() const { return *peer_; }

    // Gives the client the address `own` (a /32 on c0), the source from which
    // it sends to `route` through the gateway ("default" or a prefix such as
    // "10.0.0.0/8"). The peer routes it back to the client.
    void own_address(const std::string& own, const std::string& route) const;

    // The peer answers for every address of `network` ("a.b.c.0/24") but the
    // client's own: where nothing listens, a connection is refused.
    void answer_for(const std::string& network) const;
    // Stops answering for `network`: its addresses are silent again.
    void stop_answering_for(const std::string& network) const;

private:
    Lab(std::unique_ptr<Netns> client, std::unique_ptr<Netns> peer);
    std::unique_ptr<Netns> client_;
    std::unique_ptr<Netns> peer_;
};

// Calls `work` on a thread that has entered `netns`: sockets that it opens
// belong to that namespace for their whole life, whichever thread uses them
// afterwards. Rethrows what `work` throws.
void run_in_netns(const Netns& netns, const std::function<void()>& work);

// True when this process runs in a namespace made with `ip netns add`
// (mounted under /run/netns), never the machine's own. The programs that
// sweep check it before they start.
bool in_named_netns();

}  // namespace zozide::test
