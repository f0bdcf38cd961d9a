#include "store/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "core/arguments.hpp"
#include "platform/folders.hpp"
#include "platform/io_error.hpp"
#include "platform/protect.hpp"
#include "store/store_file.hpp"
#include "store/store_format.hpp"

namespace zozide::store {
namespace {

// The store lock: held by every rewrite from its read to the end of its write
// and by every plain read for its read. The only lock of the store. Nothing
// under it waits for the token key, so the main thread never waits long here.
std::mutex store_lock;

constexpr const char* unreadable_token_text =
    "The stored key for this device can't be read on this computer. Pair with the device again to fix it.";

struct StoredList {
    std::vector<Node> nodes;  // stored tokens only
    FileState state = FileState::missing;
    int error = 0;  // failed: the errno
};

// The file's records with their tokens as stored. Called under the store lock.
StoredList read_locked(const std::filesystem::path& file)
{
    FileText text = read_file(file);
    if (text.state != FileState::read) return {{}, text.state, text.error};
    auto nodes = parse_nodes(text.text);
    if (!nodes) return {{}, FileState::unreadable, 0};
    return {std::move(*nodes), FileState::read, 0};
}

// Fills each record's stored form for writing, never waiting for the key: a
// new record's token is protected, or the rewrite fails; a stored token stays
// as it is, except that a clear one is protected when the key is at hand.
Expected<void> protect_tokens(std::vector<Node>& nodes)
{
    for (Node& node : nodes) {
        if (!node.stored_token) {
            auto protected_form = platform::protect_if_key_at_hand(node.token);
            if (!protected_form)
                return make_error("The device token can't be stored protected: " + protected_form.error());
            node.stored_token = std::move(*protected_form);
        } else if (!platform::is_protected(*node.stored_token)) {
            if (auto protected_form = platform::protect_if_key_at_hand(*node.stored_token))
                node.stored_token = std::move(*protected_form);
        }
    }
    return {};
}

// Answers `call` once with what `body` gives. An exception that escapes the
// body is the unexpected; it is answered as a failure, so that no call goes
// unanswered, and a call already answered is not answered again.
template <class Body>
void answer_once(CommandCall& call, Body body)
{
    try {
        Expected<Json> answer = body();
        if (answer) call.responder.ok(*answer);
        else call.responder.fail(answer.error());
    } catch (const std::exception& e) {
        if (!call.responder.answered()) call.responder.fail(std::string("internal error: ") + e.what());
    } catch (...) {
        if (!call.responder.answered()) call.responder.fail("internal error");
    }
}

}  // namespace

std::filesystem::path nodes_path()
{
    const std::filesystem::path base = platform::app_data_dir().value_or(platform::temp_dir());
    const auto folder = base / "ZoltBridge";
    std::error_code ignored;
    std::filesystem::create_directories(base, ignored);
    ::mkdir(folder.c_str(), 0700);  // an existing folder, or a failure, is no concern here
    return folder / "nodes.json";
}

std::vector<Node> load_stored_nodes()
{
    const auto file = nodes_path();
    std::lock_guard lock(store_lock);
    return read_locked(file).nodes;
}

std::vector<Node> load_nodes()
{
    std::vector<Node> nodes = load_stored_nodes();
    for (Node& node : nodes) {
        auto clear = platform::unprotect(*node.stored_token);
        node.token_readable = clear.ok();
        if (clear) node.token = std::move(*clear);
    }
    return nodes;
}

Expected<Node> find_node(std::string_view host)
{
    for (Node& node : load_nodes())
        if (node.host == host) return std::move(node);
    return make_error("Not paired with that device.");
}

Expected<std::string> usable_token(const Node& node)
{
    if (!node.token_readable) return make_error(unreadable_token_text);
    return node.token;
}

Expected<void> rewrite_nodes(const std::function<void(std::vector<Node>&)>& change)
{
    const auto file = nodes_path();
    std::lock_guard lock(store_lock);
    StoredList stored = read_locked(file);
    // A file that could not be read just now may hold every device: it stays
    // as it is, for a later call to read.
    if (stored.state == FileState::failed)
        return make_error("The list of paired devices could not be read, so it was not changed: " +
                          platform::io_error_text(stored.error));
    change(stored.nodes);
    if (auto ok = protect_tokens(stored.nodes); !ok) return ok;
    const std::string text = format_nodes(stored.nodes);

    auto target = write_target(file);
    if (!target) return make_error("The list of paired devices could not be saved: " + target.error());
    if (stored.state == FileState::unreadable) {
        // Never lost: the file that holds no list is kept beside the new one.
        auto aside = replace_setting_aside(*target, text);
        if (!aside)
            return make_error("The list of paired devices can't be read and could not be set aside: " +
                              aside.error());
        return {};
    }
    if (auto written = replace_file(*target, text); !written)
        return make_error("The list of paired devices could not be saved: " + written.error());
    return {};
}

Json node_info(const Node& node)
{
    return {{"host", node.host}, {"node_name", node.node_name}, {"fingerprint", node.fingerprint}};
}

void list_nodes(CommandCall call)
{
    answer_once(call, [&]() -> Expected<Json> {
        Json infos = Json::array();
        for (const Node& node : load_stored_nodes()) infos.push_back(node_info(node));
        return infos;
    });
}

void forget(CommandCall call)
{
    answer_once(call, [&]() -> Expected<Json> {
        auto host = decode_arg(call, "host");
        if (!host) return std::move(host).take_error();
        auto written = rewrite_nodes([&](std::vector<Node>& nodes) {
            std::erase_if(nodes, [&](const Node& node) { return node.host == *host; });
        });
        if (!written) return std::move(written).take_error();
        return Json(nullptr);
    });
}

}  // namespace zozide::store
