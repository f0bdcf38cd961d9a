// Helpers shared by the store tests: records, the fields a test compares, the
// file's text with its protected tokens masked, the store's inline commands
// run to their answer, and the names in a folder.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/protect.hpp"
#include "store/store.hpp"
#include "support/recording_responder.hpp"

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

// Runs the inline command `name` ("forget" or "list_nodes") and gives its
// answer; a command that does not answer fails the test.
inline zozide::test::Answer run_store_command(const std::string& name, nlohmann::json arguments)
{
    zozide::test::AnswerBox box;
    CommandCall call = zozide::test::make_call(name, std::move(arguments), box);
    if (name == "forget") forget(std::move(call));
    else list_nodes(std::move(call));
    auto answer = box.peek();
    EXPECT_TRUE(answer.has_value()) << name << " did not answer";
    return answer.value_or(zozide::test::Answer{});
}

inline std::set<std::string> folder_names(const std::filesystem::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

}  // namespace zozide::store::test
