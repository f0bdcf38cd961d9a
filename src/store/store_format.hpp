// The text of nodes.json: the written form (two-space pretty printing, LF
// line ends, no final line end) and the strictly checked accepted form. Pure
// functions on text; tokens are handled in their stored form only (the store
// protects and unprotects them). Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"

namespace zozide::store {

// The records of a file's text, in file order, each with its `token` member in
// `stored_token` (`token` is left empty); nothing when the text is not of the
// accepted form: valid UTF-8 without a byte-order mark holding exactly one
// JSON value, an object with `nodes` exactly once (or an array of exactly one
// element, the list), each record an object with the four string members
// exactly once (or an array of exactly four strings). Other members are
// ignored.
std::optional<std::vector<Node>> parse_nodes(std::string_view text);

// The written form of `nodes`, each `token` member from `stored_token`,
// which every record must have (std::bad_optional_access otherwise).
std::string format_nodes(const std::vector<Node>& nodes);

}  // namespace zozide::store
