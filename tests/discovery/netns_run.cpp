// The program that the namespace tests start inside a network namespace of
// their own (`ip netns exec`):
//   discovery_netns_run addrs      prints the local address list as a JSON array
//   discovery_netns_run discover   runs discover_zolt_devices through the
//                                  dispatcher and prints "ok {answer}" or
//                                  "fail {text}"
// It sweeps only inside a namespace made with `ip netns add`, never in the
// machine's own.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "discovery/local_addrs.hpp"
#include "discovery/netns.hpp"
#include "net/tls.hpp"
#include "support/recording_responder.hpp"

int main(int argc, char** argv)
{
    using namespace zozide;
    const std::string_view mode = argc == 2 ? argv[1] : "";
    if (mode == "addrs") {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& address : discovery::local_ipv4_addrs()) list.push_back(address.to_string());
        std::printf("%s\n", list.dump().c_str());
        return 0;
    }
    if (mode == "discover") {
        if (!test::in_named_netns()) {
            std::fprintf(stderr, "refusing to sweep the machine's own networks; run me inside a test namespace\n");
            return 3;
        }
        net::install_default_provider(net::builtin_provider());
        test::AnswerBox box;
        if (!commands::dispatch_command(test::make_call("discover_zolt_devices", nlohmann::json::object(), box)))
            return 4;
        const auto answer = box.wait(std::chrono::seconds(60));
        if (!answer) return 5;
        std::printf("%s %s\n", answer->ok ? "ok" : "fail", answer->body.c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: discovery_netns_run addrs | discover\n");
    return 2;
}
