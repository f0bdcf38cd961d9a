#include "store/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "core/arguments.hpp"
#include "platform/folders.hpp"
#include "platform/protect.hpp"
#include "store/store_file.hpp"
#include "store/store_format.hpp"

namespace zozide::store {
namespace {

// The store lock: held by every rewrite from its read to the end of its write
// and by every plain read for its read. The only lock of the store.
std::mutex store_lock;

constexpr const char* unreadable_token_text =
    "The stored key for this device can't be read on this computer. Pair with the device again to fix it.";

// The file's records with their tokens in clear. Called under the store lock.
Loaded load_locked(const std::filesystem::path& file)
{
    FileText text = read_file(file);
    if (text.state != FileState::read) return {{}, text.state};
    auto nodes = parse_nodes(text.text);
    if (!nodes) return {{}, FileState::unreadable};
    for (Node& node : *nodes) {
        auto clear = platform::unprotect(node.stored_token);
        node.token_readable = clear.ok();
        if (clear) node.token = std::move(*clear);
    }
    return {std::move(*nodes), FileState::read};
}

// Fills each record's stored form for writing: the token protected afresh;
// a token that cannot be unprotected keeps its stored form unchanged.
Expected<void> protect_tokens(std::vector<Node>& nodes)
{
    for (Node& node : nodes) {
        if (!node.token_readable) continue;
        auto protected_form = platform::protect(node.token);
        if (protected_form) {
            node.stored_token = std::move(*protected_form);
            continue;
        }
        // No key to protect with: a token the file already held stays as it
        // was there; a new token is never written in clear.
        auto stored = platform::unprotect(node.stored_token);
        if (!stored || *stored != node.token)
            return make_error("The device token can't be stored protected: " + protected_form.error());
    }
    return {};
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

std::vector<Node> load_nodes()
{
    const auto file = nodes_path();
    std::lock_guard lock(store_lock);
    return load_locked(file).nodes;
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
    Loaded loaded = load_locked(file);
    change(loaded.nodes);
    if (auto ok = protect_tokens(loaded.nodes); !ok) return ok;
    const std::string text = format_nodes(loaded.nodes);

    if (loaded.state == FileState::unreadable) {
        // Never lost: the file that could not be read is kept beside the new one.
        auto aside = move_aside(file);
        if (!aside)
            return make_error("The list of paired devices can't be read and could not be set aside: " +
                              aside.error());
    }
    if (auto written = replace_file(file, text); !written)
        return make_error("The list of paired devices could not be saved: " + written.error());
    return {};
}

Json node_info(const Node& node)
{
    return {{"host", node.host}, {"node_name", node.node_name}, {"fingerprint", node.fingerprint}};
}

void list_nodes(CommandCall call)
{
    Json infos = Json::array();
    for (const Node& node : load_nodes()) infos.push_back(node_info(node));
    call.responder.ok(infos);
}

void forget(CommandCall call)
{
    auto host = decode_arg(call, "host");
    if (!host) {
        call.responder.fail(host.error());
        return;
    }
    auto written = rewrite_nodes([&](std::vector<Node>& nodes) {
        std::erase_if(nodes, [&](const Node& node) { return node.host == *host; });
    });
    if (!written) {
        call.responder.fail(written.error());
        return;
    }
    call.responder.ok(nullptr);
}

}  // namespace zozide::store
