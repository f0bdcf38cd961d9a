// Tunnel benchmark: throughput device-to-viewer with 1 MiB binary messages
// and the median round trip of 64-byte messages, through the tunnel and over
// a direct wss connection to the same fake device, side by side; then 200
// tunnels relaying at once, every byte checked, and the process's file
// descriptors counted before and after. Loopback only; prints its figures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/tls.hpp"
#include "support/fake_vnc_device.hpp"
#include "tunnel/tunnel_test_support.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace zozide;

namespace {

constexpr std::size_t burst_messages = 128;
constexpr std::size_t burst_bytes = 1u << 20;
constexpr int round_trips = 2000;
constexpr int rounds = 3;
constexpr int burst_rounds = 7;
constexpr int parallel_tunnels = 200;

// A wss client straight to the device, with the tunnel's TLS settings.
class DirectClient {
public:
    DirectClient(const std::string& host, const std::string& fingerprint)
        : fingerprint_(fingerprint), tls_(checked_ctx(&fingerprint_)), ws_(io_, tls_)
    {
        beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address(host), 7900));
        ws_.next_layer().handshake(asio::ssl::stream_base::client);
        ws_.read_message_max(0);
        ws_.auto_fragment(false);
        ws_.handshake(host + ":7900", "/ws/vnc?token=bench");
    }
    websocket::stream<asio::ssl::stream<tcp::socket>>& ws() { return ws_; }

private:
    static SSL_CTX* checked_ctx(const std::string* fingerprint)
    {
        auto ctx = net::make_client_ctx(net::tunnel_signature_schemes);
        net::set_fingerprint_check(ctx.get(), fingerprint);
        return ctx.release();
    }
    std::string fingerprint_;
    asio::io_context io_;
    asio::ssl::context tls_;
    websocket::stream<asio::ssl::stream<tcp::socket>> ws_;
};

std::string burst_pattern()
{
    std::string pattern(burst_bytes + 251, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(test::vnc::burst_byte(0, i));
    return pattern;
}

// MiB/s of the device's burst as `ws` receives it, every byte checked.
template <class Ws>
double receive_burst(Ws& ws, const std::string& pattern)
{
    beast::flat_buffer buffer;
    auto start = Clock::now();
    for (std::size_t m = 0; m < burst_messages; ++m) {
        ws.read(buffer);
        if (buffer.size() != burst_bytes || std::memcmp(buffer.data().data(), pattern.data() + m % 251, burst_bytes)) {
            std::fprintf(stderr, "message %zu damaged\n", m);
            std::exit(1);
        }
        buffer.consume(buffer.size());
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return burst_messages * (burst_bytes / 1048576.0) / seconds;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One round trip of a 64-byte message to the echo, in microseconds.
template <class Ws>
double round_trip(Ws& ws, const std::string& payload, beast::flat_buffer& buffer)
{
    auto start = Clock::now();
    ws.write(asio::buffer(payload));
    ws.read(buffer);
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    buffer.consume(buffer.size());
    return us;
}

struct RoundTrips {
    double tunnel, direct, added;  // medians, microseconds
};

// Round trips through the tunnel and straight to the same echo, one after
// the other, so that both meet the same state of the machine.
template <class Tunnel, class Direct>
RoundTrips interleaved_round_trips(Tunnel& tunnel, Direct& direct)
{
    const std::string payload(64, 'r');
    beast::flat_buffer buffer;
    tunnel.binary(true);
    direct.binary(true);
    std::vector<double> t, d, added;
    for (int i = 0; i < round_trips; ++i) {
        t.push_back(round_trip(tunnel, payload, buffer));
        d.push_back(round_trip(direct, payload, buffer));
        added.push_back(t.back() - d.back());
    }
    return {median(t), median(d), median(added)};
}

// Process CPU time, user and system, in microseconds.
double cpu_us()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto us = [](const timeval& tv) { return tv.tv_sec * 1e6 + tv.tv_usec; };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

// Process CPU time per round trip of a loop of round trips on `ws` alone.
template <class Ws>
double cpu_per_round_trip(Ws& ws)
{
    const std::string payload(64, 'r');
    beast::flat_buffer buffer;
    ws.binary(true);
    double before = cpu_us();
    for (int i = 0; i < round_trips; ++i) round_trip(ws, payload, buffer);
    return (cpu_us() - before) / round_trips;
}

std::size_t open_fds()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// One tunnel of the parallel run: random messages out, their echoes checked.
bool relay_and_check(const std::string& url, unsigned seed)
{
    try {
        test::Viewer viewer(url);
        std::mt19937 random(seed);
        for (int m = 0; m < 16; ++m) {
            std::string payload(1024 + random() % 65536, '\0');
            for (auto& c : payload) c = static_cast<char>(random());
            viewer.send(payload);
            if (viewer.read().payload != payload) return false;
        }
        viewer.ws().close(websocket::close_code::normal);
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tunnel %u: %s\n", seed, e.what());
        return false;
    }
}

}  // namespace

int main()
{
    test::install_tls_provider();
    test::ConfigFolder config;
    test::VncDeviceOptions bursting;
    bursting.script = {test::vnc::Burst{burst_messages, burst_bytes}};
    test::FakeVncDevice device("127.0.2.250", bursting);
    test::FakeVncDevice echo("127.0.2.251");
    // The first count: the devices and the two listeners, before any tunnel.
    config.write_nodes({{device.host(), "bench", device.fingerprint()}, {echo.host(), "bench", echo.fingerprint()}});
    auto tunnel_url = test::call_connect(device.host());
    auto echo_url = test::call_connect(echo.host());
    if (!tunnel_url.ok || !echo_url.ok) {
        std::fprintf(stderr, "connect failed: %s %s\n", tunnel_url.text.c_str(), echo_url.text.c_str());
        return 1;
    }

    const std::size_t fds_first = open_fds();
    const std::string pattern = burst_pattern();
    // Tunnel and direct bursts in turn, so that each pair meets the same
    // state of the machine; the ratio is the median of the pairs' ratios.
    std::vector<double> tunnel_mib, direct_mib, ratios;
    for (int r = 0; r < burst_rounds; ++r) {
        {
            test::Viewer viewer(tunnel_url.text);
            tunnel_mib.push_back(receive_burst(viewer.ws(), pattern));
        }
        {
            DirectClient direct(device.host(), device.fingerprint());
            direct_mib.push_back(receive_burst(direct.ws(), pattern));
        }
        ratios.push_back(tunnel_mib.back() / direct_mib.back());
    }
    std::printf(
        "throughput device->viewer, %zu x 1 MiB binary, tunnel and "
        "direct in turn (medians of %d "
        "pairs):\n",
        burst_messages, burst_rounds);
    std::printf("  tunnel %.0f MiB/s   direct %.0f MiB/s   ratio %.2f\n", median(tunnel_mib), median(direct_mib),
                median(ratios));

    std::vector<RoundTrips> trips;
    double cpu_tunnel = 0, cpu_direct = 0;
    {
        test::Viewer viewer(echo_url.text);
        DirectClient direct(echo.host(), echo.fingerprint());
        for (int r = 0; r < rounds; ++r) trips.push_back(interleaved_round_trips(viewer.ws(), direct.ws()));
        cpu_tunnel = cpu_per_round_trip(viewer.ws());
        cpu_direct = cpu_per_round_trip(direct.ws());
    }
    auto median_of = [&](double RoundTrips::*field) {
        std::vector<double> v;
        for (const auto& one : trips) v.push_back(one.*field);
        return median(v);
    };
    std::printf(
        "round trip, 64-byte messages, tunnel and direct in turn (median "
        "of %d pairs, median of %d "
        "runs):\n",
        round_trips, rounds);
    std::printf("  tunnel %.1f us   direct %.1f us   added %.1f us\n", median_of(&RoundTrips::tunnel),
                median_of(&RoundTrips::direct), median_of(&RoundTrips::added));
    std::printf("  process CPU per round trip: tunnel %.1f us   direct %.1f us\n", cpu_tunnel, cpu_direct);

    std::atomic<int> good{0};
    auto start = Clock::now();
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < parallel_tunnels; ++i) {
            threads.emplace_back([&, i] {
                if (relay_and_check(echo_url.text, static_cast<unsigned>(i))) ++good;
            });
        }
        for (auto& th : threads) th.join();
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Each tunnel closes its sockets on its own strand after its viewer has
    // gone, and each device connection then ends; give them a moment.
    auto all_ended = [](const std::vector<test::VncConnection>& c) {
        return std::all_of(c.begin(), c.end(), [](const auto& one) { return one.ended; });
    };
    echo.wait(all_ended);
    device.wait(all_ended);
    std::size_t fds_after = open_fds();
    for (int i = 0; i < 1000 && fds_after != fds_first; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fds_after = open_fds();
    }
    std::printf(
        "%d tunnels at once: %d relayed every byte intact in %.2f s; fds "
        "first %zu, after all %zu\n",
        parallel_tunnels, good.load(), seconds, fds_first, fds_after);
    double idle_before = cpu_us();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("process CPU while idle: %.1f ms in 1 s\n", (cpu_us() - idle_before) / 1000);
    return good == parallel_tunnels && fds_after == fds_first ? 0 : 1;
}
