// The discovery sweep over four /24 networks (1,012 probes: 4 x 254 less the
// four own addresses) inside test namespaces, in three settings: nothing
// listening (every connection refused), silent addresses (every packet
// dropped, so each probe waits out its connect limit) and 50 devices
// answering among refused addresses. Prints the wall time of the command, the
// peak thread count of the process that runs it and its memory before the
// scan and at its peak.
//
//   discovery_bench            sets up the namespaces and runs the settings
//   discovery_bench --measure  (inside the client namespace) one measured call
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "discovery/netns.hpp"
#include "net/tls.hpp"
#include "support/fake_device.hpp"
#include "support/recording_responder.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace zozide;

// One field of /proc/self/status, in its own unit (kB for memory).
long status_field(std::string_view key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() && line[key.size()] == ':')
            return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

int measure()
{
    if (!test::in_named_netns()) {
        std::fprintf(stderr, "refusing to sweep the machine's own networks\n");
        return 3;
    }
    net::install_default_provider(net::builtin_provider());
    const long rss_before = status_field("VmRSS");

    // The sampler is one thread more than the command's; it leaves itself out.
    std::atomic<bool> done{false};
    std::atomic<long> peak_threads{0};
    std::thread sampler([&] {
        while (!done.load()) {
            const long threads = status_field("Threads") - 1;
            if (threads > peak_threads.load()) peak_threads.store(threads);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    test::AnswerBox box;
    const auto start = std::chrono::steady_clock::now();
    commands::dispatch_command(test::make_call("discover_zolt_devices", nlohmann::json::object(), box));
    const auto answer = box.wait(std::chrono::seconds(60));
    const auto wall = std::chrono::steady_clock::now() - start;
    done.store(true);
    sampler.join();

    if (!answer || !answer->ok) {
        std::fprintf(stderr, "discovery failed: %s\n", answer ? answer->body.c_str() : "no answer");
        return 1;
    }
    nlohmann::json result = {
        {"wall_ms", std::chrono::duration<double, std::milli>(wall).count()},
        {"peak_threads", peak_threads.load()},
        {"rss_before_kb", rss_before},
        {"peak_rss_kb", status_field("VmHWM")},
        {"found", nlohmann::json::parse(answer->body).size()},
    };
    std::printf("%s\n", result.dump().c_str());
    return 0;
}

struct Network {
    const char* own;
    const char* route;
    const char* network;
};
// One own address per route target, each the source towards its target.
constexpr Network networks[] = {
    {"10.1.1.5", "10.0.0.0/8", "10.1.1.0/24"},
    {"172.16.1.5", "172.16.0.0/12", "172.16.1.0/24"},
    {"192.168.1.5", "192.168.0.0/16", "192.168.1.0/24"},
    {"100.64.1.5", "default", "100.64.1.0/24"},
};

void report(const char* setting, const test::Netns& client, const std::string& self)
{
    const test::RunResult run = client.exec({self, "--measure"});
    if (run.status != 0) {
        std::printf("%-34s failed: %s\n", setting, run.err.c_str());
        return;
    }
    const auto r = nlohmann::json::parse(run.out);
    std::printf("%-34s %8.0f ms  %3ld threads  %6.1f MB before  %6.1f MB peak  (+%.1f MB)  %zu found\n", setting,
                r["wall_ms"].get<double>(), r["peak_threads"].get<long>(), r["rss_before_kb"].get<long>() / 1024.0,
                r["peak_rss_kb"].get<long>() / 1024.0,
                (r["peak_rss_kb"].get<long>() - r["rss_before_kb"].get<long>()) / 1024.0, r["found"].get<size_t>());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string_view(argv[1]) == "--measure") return measure();

    const test::TempHome home;  // no paired devices; the measured runs inherit it
    std::string why;
    auto lab = test::Lab::create(&why);
    if (!lab) {
        std::printf("discovery_bench skipped: %s\n", why.c_str());
        return 0;
    }
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    for (const Network& n : networks) lab->own_address(n.own, n.route);
    std::printf("sweep of 4 /24 networks, 1012 probes, %u hardware threads\n",
                std::thread::hardware_concurrency());

    report("silent (every packet dropped)", lab->client(), self);

    for (const Network& n : networks) lab->answer_for(n.network);
    report("nothing listening (refused)", lab->client(), self);

    // 50 devices, spread over the four networks, among refused addresses.
    std::vector<std::unique_ptr<test::FakeDevice>> devices;
    test::run_in_netns(lab->peer(), [&] {
        for (int i = 0; i < 50; ++i) {
            const std::string network = networks[i % 4].own;
            test::DeviceOptions options;
            options.address = network.substr(0, network.rfind('.') + 1) + std::to_string(10 + i / 4 * 19);
            options.port = 7900;
            auto device = std::make_unique<test::FakeDevice>(std::move(options));
            test::Reply reply;
            reply.body = nlohmann::json{{"service", "zolt-bridge"}, {"node", "device " + std::to_string(i)}}.dump();
            device->route("GET", "/health", reply);
            devices.push_back(std::move(device));
        }
    });
    report("50 devices answering", lab->client(), self);

    return 0;
}
