// Helpers shared by the store tests: records, the fields a test compares, and
// the file's text with its protected tokens masked.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "platform/protect.hpp"
#include "store/store.hpp"

namespace zozide::store::test {

inline Node node(std::string host, std::string token, std::string name, std::string fingerprint)
{
    Node n;
    n.host = std::move(host);
    n.token = std::move(token);
    n.node_name = std::move(name);
    n.fingerprint = std::move(fingerprint);
    return n;
}

using Fields = std::tuple<std::string, std::string, std::string, std::string>;

inline std::vector<Fields> fields(const std::vector<Node>& nodes)
{
    std::vector<Fields> out;
    for (const Node& n : nodes) out.emplace_back(n.host, n.token, n.node_name, n.fingerprint);
    return out;
}

// Replaces the value of every "token" member with <protected> and collects
// the values in `tokens`. A protected value holds no quote or backslash.
inline std::string mask_tokens(std::string text, std::vector<std::string>* tokens = nullptr)
{
    const std::string key = "\"token\": \"";
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        const std::size_t start = at + key.size();
        const std::size_t end = text.find('"', start);
        if (tokens) tokens->push_back(text.substr(start, end - start));
        text.replace(start, end - start, "<protected>");
        at = start;
    }
    return text;
}

// Replaces the whole list with `nodes` (as pair and forget do, by rewriting),
// with the token key fetched first, as pair does for its new token.
inline Expected<void> save(const std::vector<Node>& nodes)
{
    platform::fetch_token_keys();
    return rewrite_nodes([&](std::vector<Node>& list) { list = nodes; });
}

}  // namespace zozide::store::test
