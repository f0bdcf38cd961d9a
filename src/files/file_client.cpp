/*
 * Builds the per-device HTTPS client and the bearer-authorised request that the file commands
 * send. It then unwraps the client's reply variant into either a response or the failure text.
 */
#include "files/file_client.hpp"

namespace zozide::files {

Expected<std::shared_ptr<net::HttpsClient>> file_client(const store::Node& node)
{
    net::ClientOptions options;
    options.timeout = file_timeout;
    options.certificate = net::FingerprintCheck{node.fingerprint};
    return net::HttpsClient::build(std::move(options));
}

Expected<FileExchange> prepare_exchange(const store::Node& node, std::string method, std::string_view endpoint,
                                        QueryPairs query)
{
    auto client = file_client(node);
    if (!client) return std::move(client).take_error();
    auto token = store::usable_token(node);
    if (!token) return std::move(token).take_error();
    FileExchange exchange{std::move(*client), {}};
    exchange.request.method = std::move(method);
    exchange.request.url = "https://" + node.host + ":" + std::to_string(device_port) + std::string(endpoint) +
                           net::form_query(query);
    exchange.request.bearer = std::move(*token);
    return exchange;
}

boost::asio::awaitable<Expected<net::Response>> send_exchange(FileExchange& exchange, net::BodySink sink)
{
    // The request is moved out of the exchange, so each FileExchange is sent once.
    auto reply = co_await exchange.client->send(std::move(exchange.request), std::move(sink));
    if (auto* failure = std::get_if<net::Failure>(&reply)) co_return make_error(std::move(failure->text));
    co_return std::get<net::Response>(std::move(reply));
}

}  // namespace zozide::files
