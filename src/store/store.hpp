// The paired-device store: the records of nodes.json, the process-wide store
// lock, and the operations every command uses on the file. No copy is kept in
// memory; every use reads the whole file. Callable from any thread: the main
// thread (list_nodes, forget) and pool workers (pair, connect, discovery, the
// file commands). The store lock is never held while a device is asked.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_call.hpp"
#include "core/expected.hpp"

namespace zozide::store {

struct Node {
    std::string host;
    std::string token;  // the clear token; empty when it could not be unprotected
    std::string node_name;
    std::string fingerprint;
    // The token member exactly as the file holds it; a rewrite writes it back
    // unchanged when the token could not be unprotected.
    std::string stored_token;
    bool token_readable = true;
};

enum class FileState { read, missing, unreadable };

struct Loaded {
    std::vector<Node> nodes;
    FileState state = FileState::missing;
};

// ~/.config/ZoltBridge/nodes.json (the temporary folder in place of ~/.config
// when that is unavailable); creates ZoltBridge (0700) on every call.
std::filesystem::path nodes_path();

// A plain read under the store lock. Never fails: a missing or unreadable file
// gives an empty list.
std::vector<Node> load_nodes();

// The first record whose host equals `host` byte for byte, or
// "Not paired with that device.".
Expected<Node> find_node(std::string_view host);

// The clear token of a record, or the text that says its stored key cannot be
// read on this computer and that pairing again fixes it.
Expected<std::string> usable_token(const Node& node);

// One rewrite: under the store lock, reads the file, lets `change` edit the
// list, and replaces the file as a whole. `change` runs under the lock: it
// must not wait on a device. A record made by `change` sets `token` (clear)
// and leaves `stored_token` empty; every readable token is written protected,
// and a rewrite whose new token cannot be protected fails rather than write
// it in clear. A file that exists but is unreadable is first moved aside
// under a new name (nodes.json.unreadable-<UTC time>). A failed write leaves
// the previous file whole and gives an error text carrying the I/O error text.
Expected<void> rewrite_nodes(const std::function<void(std::vector<Node>&)>& change);

// NodeInfo: {"host","node_name","fingerprint"}, in this order.
Json node_info(const Node& node);

// Command bodies, run inline by the dispatcher on the main thread.
void list_nodes(CommandCall call);
void forget(CommandCall call);

}  // namespace zozide::store
