// The paired-device store: the records of nodes.json, the process-wide store
// lock, and the operations every command uses on the file. No copy is kept in
// memory; every use reads the whole file. Callable from any thread: the main
// thread (list_nodes, forget) and pool workers (pair, connect, discovery, the
// file commands). The store lock is never held while a device is asked, nor
// while the token key is fetched: only the reads that give clear tokens wait
// for the key, and they run on the pool.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_call.hpp"
#include "core/expected.hpp"

namespace zozide::store {

struct Node {
    std::string host;
    // The clear token: set by load_nodes and find_node (empty when it could
    // not be unprotected), and by a rewrite's change for a new record.
    std::string token;
    std::string node_name;
    std::string fingerprint;
    // The token member exactly as the file holds it (protected, or clear in
    // an older file); nothing for a new record, whose `token` the rewrite
    // protects. A rewrite writes a stored token back as it is.
    std::optional<std::string> stored_token;
    bool token_readable = true;
};

// What a read found: the list; no file; a file that holds no list (its bytes
// are malformed, or it is no regular file); or a file that could not be
// opened or read just now (no descriptors left, an I/O error, no access).
enum class FileState { read, missing, unreadable, failed };

// ~/.config/ZoltBridge/nodes.json (the temporary folder in place of ~/.config
// when that is unavailable); creates ZoltBridge (0700) on every call.
std::filesystem::path nodes_path();

// A plain read under the store lock, each record with its stored token only
// (`token` empty): it never fetches the token key, so it is the read for the
// main thread and for anything that needs no token (list_nodes, discovery).
// Never fails: a missing, unreadable or failed file gives an empty list.
std::vector<Node> load_stored_nodes();

// load_stored_nodes, then each token turned into the clear token, outside the
// store lock. May wait for the token key (up to the Secret Service's limit
// on first use): for the task pool only.
std::vector<Node> load_nodes();

// The first record whose host equals `host` byte for byte, with its clear
// token, or "Not paired with that device.". Task pool only, as load_nodes.
Expected<Node> find_node(std::string_view host);

// The clear token of a record, or the text that says its stored key cannot be
// read on this computer and that pairing again fixes it.
Expected<std::string> usable_token(const Node& node);

// One rewrite: under the store lock, reads the file, lets `change` edit the
// list, and replaces the file as a whole; never waits for the token key.
// `change` runs under the lock: it must not wait on a device. The records read
// keep their stored tokens as they are (`token` is empty), except that a
// clear token of an older file is protected when the key is at hand. A record
// made by `change` sets `token` (clear) and no `stored_token`; it is written
// protected, which needs the key fetched beforehand (platform::fetch_token_keys,
// on the pool), and a rewrite whose new token cannot be protected fails rather
// than write it in clear.
// A file that could not be opened or read is left as it is and the rewrite
// fails with a text carrying the I/O error text. A file that holds no list is
// kept under a new name (nodes.json.unreadable-<UTC time>) as the new one
// takes its place. A failed write leaves the previous file whole and gives an
// error text carrying the I/O error text. A nodes.json that is a symbolic link
// stays one: the file it leads to is replaced, in that file's own folder.
Expected<void> rewrite_nodes(const std::function<void(std::vector<Node>&)>& change);

// NodeInfo: {"host","node_name","fingerprint"}, in this order.
Json node_info(const Node& node);

// Command bodies, run inline by the dispatcher on the main thread; each
// answers its call exactly once, also when something throws. Neither waits
// for the token key.
void list_nodes(CommandCall call);
void forget(CommandCall call);

}  // namespace zozide::store
