// files_bench: a 1 GiB download and a 1 GiB upload through loopback between
// the file commands and the fake device (127.0.4.3:7900), each beside the
// curl command-line tool doing the same transfer in the same run, and the same
// upload from a named pipe (a file without a size, copied through a spool
// first); prints the throughput of each and the growth of this process's peak
// memory during each command's transfer. Runs in a throw-away home; the files go to a temporary
// folder that is removed at the end.
//
//   build/bench/files/files_bench [size in MiB, default 1024] [rounds, default 3]
//
// Each figure is the best of its rounds (the machine may be shared); the
// memory figure is the largest growth of any round.
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "net/tls.hpp"
#include "peak_memory.hpp"
#include "support/fake_device.hpp"
#include "support/filled_pipe.hpp"
#include "support/recording_responder.hpp"
#include "support/temp_home.hpp"

using namespace zozide;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* address = "127.0.4.3";
// Every transfer moves this one unit: the download stream hands it out, the upload file is written
// in it and the pipe is fed with it; 1 GiB is 4096 pieces.
constexpr std::size_t piece_size = 256 * 1024;

// Timing of one run; peak_growth_kb stays 0 for curl runs, since curl's memory is in its own
// process and not in this one's peak.
struct Figures {
    double seconds = 0;
    long peak_growth_kb = 0;
    bool ok = false;
    std::string note;
};

Figures run_command(const std::string& name, const nlohmann::json& arguments)
{
    Figures f;
    // The peak is reset before the clock starts, so the growth covers only this command's
    // transfer.
    const long base = bench::reset_peak();
    const auto start = Clock::now();
    test::AnswerBox box;
    commands::dispatch_command(test::make_call(name, arguments, box));
    auto answer = box.wait(std::chrono::minutes(5));
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.peak_growth_kb = bench::peak_growth_kb(base);
    f.ok = answer && answer->ok;
    // The answer's body, or "no answer" when nothing came within the five minutes, is what a
    // failed row prints.
    f.note = answer ? answer->body : "no answer";
    return f;
}

Figures run_curl(const std::string& arguments)
{
    Figures f;
    const auto start = Clock::now();
    // curl skips certificate verification here, so the fake device's certificate is accepted
    // without the fingerprint the commands check.
    const int status = std::system(("curl --silent --show-error --insecure " + arguments).c_str());
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // std::system gives -1 when no shell could be started; a curl killed by a signal fails
    // WIFEXITED; only a normal exit with 0 counts.
    f.ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return f;
}

void print(const std::string& what, const Figures& f, std::uint64_t bytes)
{
    // For example 1 GiB in 2.0 s prints 512.0 MiB/s.
    std::printf("%-22s %8.1f MiB/s  %7.2f s", what.c_str(), bytes / f.seconds / (1024.0 * 1024.0), f.seconds);
    // zozide rows always show memory, even a growth of 0; curl rows never have any, so they leave
    // it out.
    if (f.peak_growth_kb > 0 || what.find("zozide") != std::string::npos)
        std::printf("  peak memory growth %6.1f MiB", f.peak_growth_kb / 1024.0);
    if (!f.ok) std::printf("  FAILED %s", f.note.c_str());
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv)
{
    // The argument is in MiB; 1024 gives 1073741824 bytes.
    const std::uint64_t size = (argc > 1 ? std::stoull(argv[1]) : 1024) * 1024 * 1024;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
    test::TempHome home;
    const fs::path downloads = home.root() / "Downloads", local = home.root() / "local";
    fs::create_directories(downloads);
    fs::create_directories(local);
    // Temporary files the commands make, such as the pipe upload's spool, land inside the
    // throw-away home and go with it.
    setenv("TMPDIR", home.root().c_str(), 1);
    // The download command finds its target folder here, which is where the size check below looks
    // for big.bin.
    test::write_text(home.root() / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n");
    net::install_default_provider(net::builtin_provider());

    test::FakeDevice device(test::DeviceOptions{address, 7900});
    // The token is the one curl sends in its header; the fingerprint lets the commands accept the
    // device's certificate.
    const nlohmann::json node = {{"host", address}, {"token", "bench-token"}, {"node_name", "Bench"},
                                 {"fingerprint", device.certificate().fingerprint}};
    test::write_text(home.nodes_file(), nlohmann::json{{"nodes", {node}}}.dump());

    const std::string piece(piece_size, 'z');
    device.route("GET", "/fs/read", test::Handler([&](const test::RecordedRequest&) {
                     test::Reply r;
                     r.stream_length = size;
                     // Each request builds a fresh stream whose own copy of left starts at size,
                     // so every round gets the full length; left falls by up to one piece per call
                     // and the call after the last piece returns an empty string.
                     r.stream = [&piece, left = size]() mutable {
                         const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
                         left -= n;
                         return piece.substr(0, n);
                     };
                     return r;
                 }));
    // Written by the device's thread and reset and read by this one between transfers.
    std::atomic<std::uint64_t> received = 0;  // written on the device's thread
    device.route(
        "POST", "/fs/write",
        test::Handler([](const test::RecordedRequest&) {
            test::Reply r;
            r.status = 201;
            return r;
        }),
        [&received](std::string_view p) { received += p.size(); });

    {
        std::ofstream out(local / "upload.bin", std::ios::binary);
        // The last write is cut to what is left, so the file is exactly size bytes.
        for (std::uint64_t left = size; left > 0; left -= std::min<std::uint64_t>(left, piece.size()))
            out.write(piece.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, piece.size())));
    }
    const std::string url = device.base_url();
    // Ends in a space so the curl options can follow it directly.
    const std::string auth = "--header 'Authorization: Bearer bench-token' ";

    std::printf("%llu MiB through loopback TLS, fake device at %s:7900, best of %d rounds\n",
                static_cast<unsigned long long>(size >> 20), address, rounds);
    Figures down, curl_down, up, curl_up, piped;
    auto keep_best = [](Figures& best, const Figures& f) {
        // A zero time means no round was kept yet; a failed round replaces the kept figures at the
        // time, so its flag and note show; otherwise the faster round wins, e.g. 3.1 s, 2.8 s, 2.9
        // s keep 2.8 s.
        if (best.seconds == 0 || !f.ok || f.seconds < best.seconds) {
            const long peak = std::max(best.peak_growth_kb, f.peak_growth_kb);
            best = f;
            best.peak_growth_kb = peak;  // the largest growth of any round
        }
    };
    bool sizes_ok = true;
    for (int round = 0; round < rounds; ++round) {
        keep_best(down, run_command("fs_download", {{"host", address}, {"remotePath", "/data/big.bin"}}));
        sizes_ok = sizes_ok && fs::exists(downloads / "big.bin") && fs::file_size(downloads / "big.bin") == size;
        // Removed each round so the next download starts without it and no 1 GiB copy piles up.
        fs::remove(downloads / "big.bin");
        // The route ignores the request, so the path in the query can be anything.
        keep_best(curl_down, run_curl(auth + "--output '" + (downloads / "curl.bin").string() + "' '" + url +
                                      "/fs/read?path=x'"));
        fs::remove(downloads / "curl.bin");

        // Reset before each upload so each size check counts that transfer alone.
        received = 0;
        keep_best(up, run_command("fs_upload", {{"host", address},
                                                {"remoteDir", "/data"},
                                                {"localPath", (local / "upload.bin").string()}}));
        sizes_ok = sizes_ok && received == size;
        received = 0;
        // An empty Expect header keeps curl from asking for 100-continue and waiting for it before
        // sending the body.
        keep_best(curl_up, run_curl(auth + "--header 'Expect:' --request POST --upload-file '" +
                                    (local / "upload.bin").string() + "' --output /dev/null '" + url +
                                    "/fs/write?path=x&name=upload.bin'"));
        sizes_ok = sizes_ok && received == size;
        received = 0;
        {
            // A pipe left from an earlier round is removed before a new one is made at the same
            // path; the feed ends with this scope, after the command has answered.
            fs::remove(local / "pipe.bin");
            test::FilledPipe feed(local / "pipe.bin", piece, size);
            keep_best(piped, run_command("fs_upload", {{"host", address},
                                                       {"remoteDir", "/data"},
                                                       {"localPath", (local / "pipe.bin").string()}}));
        }
        sizes_ok = sizes_ok && received == size;
    }
    if (!sizes_ok) std::printf("a transfer delivered a wrong size\n");

    print("download, zozide", down, size);
    print("download, curl", curl_down, size);
    // Percent of curl's throughput; curl 2.0 s against zozide 2.5 s prints 80%.
    std::printf("  zozide/curl: %.0f%%\n", 100.0 * curl_down.seconds / down.seconds);
    print("upload, zozide", up, size);
    print("upload, curl", curl_up, size);
    std::printf("  zozide/curl: %.0f%%\n", 100.0 * curl_up.seconds / up.seconds);
    print("pipe upload, zozide", piped, size);
    // File upload time over pipe upload time; 2 s against 4 s prints 50%.
    std::printf("  pipe/file: %.0f%%\n", 100.0 * up.seconds / piped.seconds);
    // Success needs every size check right and every kept figure ok.
    return sizes_ok && down.ok && up.ok && curl_down.ok && curl_up.ok && piped.ok ? 0 : 1;
}
