#include "discovery/discover.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/task_pool.hpp"
#include "discovery/local_addrs.hpp"
#include "discovery/sort_key.hpp"
#include "store/store.hpp"

namespace zozide::discovery {

namespace {

namespace asio = boost::asio;
using asio::ip::address_v4;

// The results of one call's probes, slot by slot in start order. Each probe
// fills its own slot from whichever pool thread it ends on; the last one to
// end wakes the call, which only then reads the slots.
struct Collection {
    Collection(const asio::any_io_executor& executor, std::size_t count)
        : results(count), remaining(count), all_ended(executor, 1)
    {
    }
    std::vector<std::optional<FoundDevice>> results;
    std::atomic<std::size_t> remaining;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> all_ended;
};

// A sweep holds about a thousand sockets open at once; the usual soft limit
// of 1024 descriptors would make the last probes fail silently. Raised once
// towards the hard limit; a refusal leaves the limit as it was.
void make_room_for_sockets()
{
    constexpr rlim_t wanted = 4096;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

std::vector<address_v4> sweep_addresses(std::span<const address_v4> own)
{
    std::vector<address_v4> targets;
    std::vector<address_v4::uint_type> swept_prefixes;
    for (const address_v4& address : own) {
        const address_v4::uint_type prefix = address.to_uint() & 0xFFFFFF00u;
        if (std::find(swept_prefixes.begin(), swept_prefixes.end(), prefix) != swept_prefixes.end()) continue;
        swept_prefixes.push_back(prefix);
        for (address_v4::uint_type last = 1; last <= 254; ++last) {
            const address_v4 candidate(prefix | last);
            if (std::find(own.begin(), own.end(), candidate) == own.end()) targets.push_back(candidate);
        }
    }
    return targets;
}

void sort_by_address(std::vector<FoundDevice>& found)
{
    std::stable_sort(found.begin(), found.end(), [](const FoundDevice& a, const FoundDevice& b) {
        return ip_sort_key(a.host) < ip_sort_key(b.host);
    });
}

Json discovered_json(std::span<const FoundDevice> found, const std::unordered_set<std::string>& paired_hosts)
{
    Json answer = Json::array();
    for (const FoundDevice& device : found) {
        Json record;
        record["host"] = device.host;
        record["name"] = device.name;
        record["already_paired"] = paired_hosts.contains(device.host);
        answer.push_back(std::move(record));
    }
    return answer;
}

asio::awaitable<TaskAnswer> discover_on(std::vector<address_v4> own, std::uint16_t port)
{
    if (own.empty()) co_return make_error(no_address_error);

    auto built = net::HttpsClient::build(discovery_client_options());
    if (!built) co_return make_error(no_client_error);
    std::shared_ptr<net::HttpsClient> client = std::move(*built);

    std::unordered_set<std::string> paired_hosts;
    for (store::Node& node : store::load_stored_nodes()) paired_hosts.insert(std::move(node.host));

    // Every probe is started before the first is awaited.
    make_room_for_sockets();
    const std::vector<address_v4> targets = sweep_addresses(own);
    auto collection = std::make_shared<Collection>(co_await asio::this_coro::executor, targets.size());
    for (std::size_t slot = 0; slot < targets.size(); ++slot) {
        asio::co_spawn(pool_executor(), probe_device(client, targets[slot], port),
                       [collection, slot](std::exception_ptr failure, std::optional<FoundDevice> found) {
                           // A probe that ended abnormally counts as one that found nothing.
                           if (!failure) collection->results[slot] = std::move(found);
                           if (collection->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1)
                               collection->all_ended.try_send(boost::system::error_code{});
                       });
    }
    if (!targets.empty()) co_await collection->all_ended.async_receive(asio::as_tuple(asio::use_awaitable));

    std::vector<FoundDevice> found;
    for (std::optional<FoundDevice>& result : collection->results) {
        if (result) found.push_back(std::move(*result));
    }
    client.reset();
    sort_by_address(found);
    co_return discovered_json(found, paired_hosts);
}

asio::awaitable<TaskAnswer> discover_zolt_devices(const CommandCall&)
{
    co_return co_await discover_on(local_ipv4_addrs(), device_port);
}

}  // namespace zozide::discovery
