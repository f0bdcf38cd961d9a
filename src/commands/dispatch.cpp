#include "commands/dispatch.hpp"

#include <exception>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "commands/pair.hpp"
#include "core/task_body.hpp"
#include "core/task_pool.hpp"
#include "discovery/discover.hpp"
#include "files/download.hpp"
#include "files/listing.hpp"
#include "files/upload.hpp"
#include "store/store.hpp"
#include "tunnel/connect.hpp"

namespace zozide::commands {

namespace {

// The task's edge: runs the body and answers the call once with what it gives.
// An exception that escapes a body is the unexpected; it is caught here and
// answered as a failure, so that no call goes unanswered.
// A value is written compactly; text that already is compact goes unchanged.
void answer_with(Responder& responder, const Json& value) { responder.ok(value); }
void answer_with(Responder& responder, CompactJsonText& value) { responder.ok_text(std::move(value.text)); }

template <class Answer>
boost::asio::awaitable<void> run_task(boost::asio::awaitable<Answer> (*body)(const CommandCall&), CommandCall call)
{
    Answer answer = make_error("internal error");
    try {
        answer = co_await body(call);
    } catch (const std::exception& e) {
        answer = make_error(std::string("internal error: ") + e.what());
    }
    if (answer) answer_with(call.responder, *answer);
    else call.responder.fail(answer.error());
}

// Moves the call into a detached task on the shared pool.
template <class Answer>
void start_task(boost::asio::awaitable<Answer> (*body)(const CommandCall&), CommandCall call)
{
    boost::asio::co_spawn(pool_executor(), run_task(body, std::move(call)), boost::asio::detached);
}

}  // namespace

bool dispatch_command(CommandCall call)
{
    const std::string_view name = call.name;
    switch (name.size()) {
    case 4:
        if (name == "pair") {
            start_task(&pair, std::move(call));
            return true;
        }
        break;
    case 6:
        if (name == "forget") {
            store::forget(std::move(call));
            return true;
        }
        break;
    case 7:
        if (name == "connect") {
            start_task(&tunnel::connect, std::move(call));
            return true;
        }
        if (name == "fs_list") {
            start_task(&files::fs_list, std::move(call));
            return true;
        }
        break;
    case 9:
        if (name == "fs_upload") {
            start_task(&files::fs_upload, std::move(call));
            return true;
        }
        break;
    case 10:
        if (name == "list_nodes") {
            store::list_nodes(std::move(call));
            return true;
        }
        break;
    case 11:
        if (name == "fs_download") {
            start_task(&files::fs_download, std::move(call));
            return true;
        }
        break;
    case 21:
        if (name == "discover_zolt_devices") {
            start_task(&discovery::discover_zolt_devices, std::move(call));
            return true;
        }
        break;
    default:
        break;
    }
    return false;
}

}  // namespace zozide::commands
