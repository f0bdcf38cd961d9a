#include "files/upload.hpp"

#include <chrono>
#include <utility>

#include "core/arguments.hpp"
#include "files/file_client.hpp"
#include "files/names.hpp"
#include "files/upload_source.hpp"

namespace zozide::files {

boost::asio::awaitable<TaskAnswer> fs_upload(const CommandCall& call)
{
    auto host = decode_arg(call, "host");
    if (!host) co_return std::move(host).take_error();
    auto remote_dir = decode_arg(call, "remoteDir");
    if (!remote_dir) co_return std::move(remote_dir).take_error();
    auto local_path = decode_arg(call, "localPath");
    if (!local_path) co_return std::move(local_path).take_error();

    auto node = store::find_node(*host);
    if (!node) co_return std::move(node).take_error();
    auto name = upload_name(*local_path);
    if (!name) co_return make_error("Bad filename");
    auto source = UploadSource::open(*local_path);
    if (!source) co_return make_error("Read " + *local_path + ": " + source.error());

    const std::pair<std::string, std::string> query[] = {{"path", std::move(*remote_dir)}, {"name", *name}};
    auto exchange = prepare_exchange(*node, "POST", "/fs/write", query);
    if (!exchange) co_return std::move(exchange).take_error();

    // A file without a size is read through before the request goes out, no
    // longer than the exchange itself may last; one that never ends fails as
    // an exchange that timed out before its status would.
    if (!source->has_length()) {
        const auto read = co_await source->read_through(std::chrono::steady_clock::now() + file_timeout);
        switch (read.end) {
        case ReadThroughEnd::done: break;
        case ReadThroughEnd::read_failed: co_return make_error("Read " + *local_path + ": " + read.text);
        case ReadThroughEnd::spool_failed: co_return make_error(read.text);
        case ReadThroughEnd::too_late: co_return make_error(net::sending_error(exchange->request.url));
        }
    }
    exchange->request.file_body = source->body();
    // The status is the device's whole answer: a body it sends after it is
    // never waited for, so a landed upload cannot turn into a time-out.
    exchange->request.headers_only = true;

    auto reply = co_await send_exchange(*exchange);
    if (!reply) co_return std::move(reply).take_error();
    if (!is_success(reply->status))
        co_return make_error("Upload failed (" + net::status_text(reply->status) + ")");
    co_return "Uploaded " + *name;
}

}  // namespace zozide::files
