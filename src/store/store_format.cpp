#include "store/store_format.hpp"

#include "platform/computer_name.hpp"

namespace zozide::store {
namespace {

using nlohmann::json;

constexpr const char* field_names[] = {"host", "token", "node_name", "fingerprint"};

// What a container is to the store, from where it stands in the document.
enum class Role { store, list, node, other };

// Watches the parser's events and notes a member that the store reads (the
// top-level `nodes`, a record's four fields) appearing twice in one object.
// The parser itself keeps the last of repeated keys without a word.
class RepeatWatch {
public:
    bool on_event(json::parse_event_t event, const json& parsed)
    {
        switch (event) {
        case json::parse_event_t::object_start:
        case json::parse_event_t::array_start:
            frames_.push_back({child_role(), event == json::parse_event_t::object_start, {}, 0});
            break;
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            if (!frames_.empty()) frames_.pop_back();
            break;
        case json::parse_event_t::key:
            if (!frames_.empty()) note_key(frames_.back(), parsed.get_ref<const std::string&>());
            break;
        case json::parse_event_t::value: break;
        }
        return true;
    }

    bool repeated() const { return repeated_; }

private:
    struct Frame {
        Role role;
        bool object;
        std::string key;  // the last key seen (objects)
        unsigned seen;    // bits of the watched members seen so far
    };

    Role child_role() const
    {
        if (frames_.empty()) return Role::store;
        const Frame& parent = frames_.back();
        switch (parent.role) {
        case Role::store:
            if (!parent.object) return Role::list;
            return parent.key == "nodes" ? Role::list : Role::other;
        case Role::list: return Role::node;
        default: return Role::other;
        }
    }

    void note_key(Frame& frame, const std::string& key)
    {
        frame.key = key;
        unsigned bit = 0;
        if (frame.role == Role::store && key == "nodes") bit = 1;
        if (frame.role == Role::node)
            for (unsigned i = 0; i < std::size(field_names); ++i)
                if (key == field_names[i]) bit = 1u << i;
        if ((frame.seen & bit) != 0) repeated_ = true;
        frame.seen |= bit;
    }

    std::vector<Frame> frames_;
    bool repeated_ = false;
};

std::optional<Node> parse_node(const json& value)
{
    std::string fields[4];
    if (value.is_object()) {
        for (std::size_t i = 0; i < 4; ++i) {
            auto it = value.find(field_names[i]);
            if (it == value.end() || !it->is_string()) return std::nullopt;
            fields[i] = it->get<std::string>();
        }
    } else if (value.is_array() && value.size() == 4) {
        for (std::size_t i = 0; i < 4; ++i) {
            if (!value[i].is_string()) return std::nullopt;
            fields[i] = value[i].get<std::string>();
        }
    } else {
        return std::nullopt;
    }
    Node node;
    node.host = std::move(fields[0]);
    node.stored_token = std::move(fields[1]);
    node.node_name = std::move(fields[2]);
    node.fingerprint = std::move(fields[3]);
    return node;
}

}  // namespace

std::optional<std::vector<Node>> parse_nodes(std::string_view text)
{
    // The JSON reader skips a byte-order mark on its own; the file may not have one.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    if (!platform::is_valid_utf8(text)) return std::nullopt;

    RepeatWatch watch;
    json::parser_callback_t callback = [&watch](int, json::parse_event_t event, json& parsed) {
        return watch.on_event(event, parsed);
    };
    const json top = json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false,
                                 /*ignore_comments=*/false);
    if (top.is_discarded() || watch.repeated()) return std::nullopt;

    const json* list = nullptr;
    if (top.is_object()) {
        auto it = top.find("nodes");
        if (it == top.end()) return std::nullopt;
        list = &*it;
    } else if (top.is_array() && top.size() == 1) {
        list = &top[0];
    }
    if (list == nullptr || !list->is_array()) return std::nullopt;

    std::vector<Node> nodes;
    nodes.reserve(list->size());
    for (const json& value : *list) {
        auto node = parse_node(value);
        if (!node) return std::nullopt;
        nodes.push_back(std::move(*node));
    }
    return nodes;
}

std::string format_nodes(const std::vector<Node>& nodes)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Node& node : nodes) {
        list.push_back({{"host", node.host},
                        {"token", node.stored_token.value()},
                        {"node_name", node.node_name},
                        {"fingerprint", node.fingerprint}});
    }
    const nlohmann::ordered_json store = {{"nodes", std::move(list)}};
    // Two-space indent, "[]" for an empty list, no final line end; strings
    // escaped as in every answer (see to_compact_json).
    return store.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zozide::store
