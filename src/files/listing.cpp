#include "files/listing.hpp"

#include "core/arguments.hpp"
#include "files/file_client.hpp"

namespace zozide::files {

boost::asio::awaitable<TaskAnswer> fs_list(const CommandCall& call)
{
    auto host = decode_arg(call, "host");
    if (!host) co_return std::move(host).take_error();
    auto path = decode_arg(call, "path");
    if (!path) co_return std::move(path).take_error();

    auto node = store::find_node(*host);
    if (!node) co_return std::move(node).take_error();
    auto client = file_client(*node);
    if (!client) co_return std::move(client).take_error();
    const std::pair<std::string, std::string> query[] = {{"path", std::move(*path)}};
    auto request = file_request(*node, "GET", "/fs/list", query);
    if (!request) co_return std::move(request).take_error();

    auto reply = co_await send_file_request(**client, std::move(*request));
    if (!reply) co_return std::move(reply).take_error();
    if (!is_success(reply->status))
        co_return make_error("Couldn't list folder (" + net::status_text(reply->status) + ")");
    // Parsed as ordered JSON, so that the answer keeps the device's member order.
    Json listing = Json::parse(reply->body, nullptr, false);
    if (listing.is_discarded()) co_return make_error(net::decoding_error);
    co_return listing;
}

}  // namespace zozide::files
