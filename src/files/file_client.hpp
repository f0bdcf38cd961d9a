// What every file command shares: the file client that talks to one paired
// device, and the file request with its form-encoded query and the device
// token. Built per call on a pool worker and released when the call ends.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/expected.hpp"
#include "net/https_client.hpp"
#include "store/store.hpp"

namespace zozide::files {

inline constexpr int device_port = 7900;
inline constexpr std::chrono::seconds file_timeout{120};

using QueryPairs = std::span<const std::pair<std::string, std::string>>;

// An HTTPS client with the total time-out `file_timeout` that holds the
// device's certificate against the Node's fingerprint; the client's error
// text when it cannot be built.
Expected<std::shared_ptr<net::HttpsClient>> file_client(const store::Node& node);

// One file request ready to send, with the client that sends it.
struct FileExchange {
    std::shared_ptr<net::HttpsClient> client;
    net::Request request;
};

// The file client, then `method` https://{host}:7900{endpoint}?{query} with
// "Bearer {token}". Fails with the client's text when it cannot be built, or
// with the store's text for a token that cannot be read on this computer. (The
// client itself refuses a token that no header value can carry, before
// anything is sent.)
Expected<FileExchange> prepare_exchange(const store::Node& node, std::string method, std::string_view endpoint,
                                        QueryPairs query);

// Sends the request: the reply, or the HTTPS client's error text unchanged.
boost::asio::awaitable<Expected<net::Response>> send_exchange(FileExchange& exchange,
                                                              net::BodySink sink = nullptr);

inline bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace zozide::files
