// A CONNECT proxy on loopback for the tests: tunnels each CONNECT to its
// target and records the targets it was asked for. Runs on a thread of its
// own; destroying it closes its tunnels.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zozide::test {

class ConnectProxy {
public:
    // Listens on `address`, port 0. With `forward_to` ("{ip}:{port}") every
    // tunnel goes there whatever its target names (a name needs no lookup).
    explicit ConnectProxy(const std::string& address, std::string forward_to = {});
    ~ConnectProxy();
    std::string url() const;  // "http://{address}:{port}"
    std::vector<std::string> targets() const;  // the CONNECT targets, in order

private:
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> tunnel(boost::asio::ip::tcp::socket client);

    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    std::string forward_to_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

}  // namespace zozide::test
