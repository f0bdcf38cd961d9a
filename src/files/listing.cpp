/*
 * Lists a folder on a paired device. It sends a GET of /fs/list for the path and gathers the body
 * in memory up to listing_body_limit. On a 2xx reply it answers that JSON as compact text.
 */
#include "files/listing.hpp"

#include "core/arguments.hpp"
#include "files/file_client.hpp"
#include "net/json_body.hpp"

namespace zozide::files {

boost::asio::awaitable<TextTaskAnswer> fs_list(const CommandCall& call)
{
    auto host = decode_arg(call, "host");
    if (!host) co_return std::move(host).take_error();
    auto path = decode_arg(call, "path");
    if (!path) co_return std::move(path).take_error();

    auto node = store::find_node(*host);
    if (!node) co_return std::move(node).take_error();
    // The path is moved into the query because nothing reads it afterwards.
    const std::pair<std::string, std::string> query[] = {{"path", std::move(*path)}};
    auto exchange = prepare_exchange(*node, "GET", "/fs/list", query);
    if (!exchange) co_return std::move(exchange).take_error();
    exchange->request.body_limit = listing_body_limit;

    net::BodyBlocks body;
    // This sink never fails, so only the request's body_limit bounds how much is kept.
    auto keep = [&body](std::span<const char> piece) -> Expected<void> {
        body.append(piece);
        return {};
    };
    auto reply = co_await send_exchange(*exchange, keep);
    if (!reply) co_return std::move(reply).take_error();
    if (!is_success(reply->status))
        co_return make_error("Couldn't list folder (" + net::status_text(reply->status) + ")");
    // A body that compact_json_body refuses ends the task with its error text.
    auto listing = net::compact_json_body(body);
    if (!listing) co_return std::move(listing).take_error();
    body = net::BodyBlocks();  // the device's text goes before the answer is handed on
    co_return CompactJsonText{std::move(*listing)};
}

}  // namespace zozide::files
