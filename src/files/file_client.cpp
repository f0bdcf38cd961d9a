#include "files/file_client.hpp"

namespace zozide::files {

Expected<std::shared_ptr<net::HttpsClient>> file_client(const store::Node& node)
{
    net::ClientOptions options;
    options.timeout = file_timeout;
    options.certificate = net::FingerprintCheck{node.fingerprint};
    return net::HttpsClient::build(std::move(options));
}

Expected<net::Request> file_request(const store::Node& node, std::string method, std::string_view endpoint,
                                    QueryPairs query)
{
    auto token = store::usable_token(node);
    if (!token) return std::move(token).take_error();
    net::Request request;
    request.method = std::move(method);
    request.url = "https://" + node.host + ":" + std::to_string(device_port) + std::string(endpoint) +
                  net::form_query(query);
    request.bearer = std::move(*token);
    return request;
}

boost::asio::awaitable<Expected<net::Response>> send_file_request(net::HttpsClient& client,
                                                                  net::Request request, net::BodySink sink)
{
    auto reply = co_await client.send(std::move(request), std::move(sink));
    if (auto* failure = std::get_if<net::Failure>(&reply)) co_return make_error(std::move(failure->text));
    co_return std::get<net::Response>(std::move(reply));
}

}  // namespace zozide::files
