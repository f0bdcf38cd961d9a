// listing_bench: the memory that one large folder listing costs. fs_list runs
// through the dispatcher against the fake device (127.0.4.4:7900), which
// sends a listing of many small entries (40 MB unless asked otherwise), once
// with its length announced and once in chunks; each figure is the growth of
// this process's peak resident memory from the request to the answer, the
// answer's own text included, against the body's size (the goal: under 3
// times the body). Beside them, for scale, the same body parsed into a tree
// and written again, as a tree-building rewrite does it.
//
//   build/bench/files/listing_bench [size in MB, default 40]
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "core/command_call.hpp"
#include "net/tls.hpp"
#include "peak_memory.hpp"
#include "support/fake_device.hpp"
#include "support/temp_home.hpp"

using namespace zozide;

namespace {

constexpr const char* address = "127.0.4.4";

// {"path":"/big","parent":"/","entries":[{"name":"file-0000001.txt","is_dir":false,"size":1234},...]}
std::string listing_of(std::size_t at_least)
{
    std::string body = R"({"path":"/big","parent":"/","entries":[)";
    char entry[96];
    for (unsigned i = 0; body.size() < at_least; ++i) {
        const int n = std::snprintf(entry, sizeof entry, R"(%s{"name":"file-%07u.txt","is_dir":%s,"size":%u})",
                                    i == 0 ? "" : ",", i, i % 10 == 0 ? "true" : "false", i * 37 % 100000);
        body.append(entry, static_cast<std::size_t>(n));
    }
    return body + "]}";
}

void print(const char* what, long growth_kb, std::size_t body, double seconds)
{
    const double mib = growth_kb / 1024.0;
    std::printf("%-34s peak memory growth %7.1f MiB = %5.2f x the body  (%.2f s)\n", what, mib,
                mib * 1024.0 * 1024.0 / static_cast<double>(body), seconds);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::size_t size = (argc > 1 ? std::stoull(argv[1]) : 40) * 1000 * 1000;
    test::TempHome home;
    net::install_default_provider(net::builtin_provider());
    test::FakeDevice device(test::DeviceOptions{address, 7900});
    const nlohmann::json node = {{"host", address}, {"token", "bench-token"}, {"node_name", "Bench"},
                                 {"fingerprint", device.certificate().fingerprint}};
    test::write_text(home.nodes_file(), nlohmann::json{{"nodes", {node}}}.dump());

    // The device sends the body in pieces of a prepared text that stays
    // resident throughout, so that it counts in no figure; with its length
    // announced, or in chunks.
    const std::string body = listing_of(size);
    bool chunked = false;
    device.route("GET", "/fs/list", test::Handler([&body, &chunked](const test::RecordedRequest&) {
                     test::Reply r;
                     r.chunked = chunked;
                     r.stream_length = body.size();
                     r.stream = [&body, at = std::size_t(0)]() mutable {
                         std::string piece = body.substr(at, 1 << 20);
                         at += piece.size();
                         return piece;
                     };
                     return r;
                 }));
    std::printf("a listing of %.1f MB (%zu bytes) of small entries, fake device at %s:7900\n", body.size() / 1e6,
                body.size(), address);

    using Clock = std::chrono::steady_clock;
    bool ok = true;
    for (const bool in_chunks : {false, true}) {
        chunked = in_chunks;
        malloc_trim(0);
        const long base = bench::reset_peak();
        const auto start = Clock::now();
        // The answer is moved out, not copied, so that the figure holds it once.
        std::promise<std::pair<bool, std::string>> answered;
        CommandCall call;
        call.name = "fs_list";
        call.arguments = nlohmann::json{{"host", address}, {"path", "/big"}};
        call.responder = Responder([&answered](bool ok, std::string text) {
            answered.set_value({ok, std::move(text)});
        });
        auto answer = answered.get_future();
        commands::dispatch_command(std::move(call));
        const auto [answer_ok, text] = answer.get();
        const long growth = bench::peak_growth_kb(base);
        print(in_chunks ? "fs_list, body in chunks" : "fs_list, body of announced length", growth, body.size(),
              std::chrono::duration<double>(Clock::now() - start).count());
        if (!answer_ok || text.size() != body.size()) {
            std::printf("  FAILED: %s\n", text.substr(0, 200).c_str());
            ok = false;
        }
    }

    malloc_trim(0);
    const long base = bench::reset_peak();
    const auto start = Clock::now();
    std::string text = to_compact_json(Json::parse(body));
    const long tree = bench::peak_growth_kb(base);
    print("for scale: parsed to a tree, dumped", tree, body.size(),
          std::chrono::duration<double>(Clock::now() - start).count());
    return ok && text.size() == body.size() ? 0 : 1;
}
