// Small builders for the HTTPS client tests.
#pragma once

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "net/https_client.hpp"
#include "net/tls.hpp"
#include "support/connect_proxy.hpp"
#include "support/fake_device.hpp"
#include "support/run_on_pool.hpp"

namespace zozide::test {

// Installs the built-in TLS provider as the default. Test files call this from a namespace-scope
// initializer so it runs before any test.
inline bool install_provider() { return net::install_default_provider(net::builtin_provider()); }

inline DeviceOptions device_at(std::string address, unsigned short port = 0)
{
    DeviceOptions options;
    options.address = std::move(address);
    options.port = port;
    return options;
}

inline Reply reply(int status, std::string body = {})
{
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

inline net::Request get(std::string url)
{
    net::Request r;
    r.url = std::move(url);
    return r;
}

// A null schemes list keeps the provider's default signature schemes, as the ClientHello test
// shows. A build failure throws, so the test stops at once.
inline std::shared_ptr<net::HttpsClient> client(std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                                const char* schemes = nullptr)
{
    net::ClientOptions options;
    options.timeout = timeout;
    options.signature_schemes = schemes;
    auto built = net::HttpsClient::build(options);
    if (!built) throw std::runtime_error(built.error());
    return *built;
}

// Runs the send coroutine to completion on the pool and returns its Response or Failure. A null
// sink keeps the body in the Response.
inline std::variant<net::Response, net::Failure> send(net::HttpsClient& client, net::Request request,
                                                      net::BodySink sink = nullptr)
{
    return run_on_pool(client.send(std::move(request), std::move(sink)));
}


}  // namespace zozide::test
