// How a device's reply body is read as JSON. Every byte a device sends is
// untrusted, so nothing here recurses as deep as the reply nests: the parser
// walks the text with a loop of its own, a value nested deeper than
// max_json_depth is refused before any tree or text is made of it, and the
// compact rewrite writes as it reads, without building a tree at all. Pure
// functions; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/expected.hpp"

namespace zozide::net {

// The deepest nesting of arrays and objects taken from a device: "[]" is one
// level, "[[]]" two.
inline constexpr int max_json_depth = 256;

// Parses a 2xx body as JSON; "error decoding response body" when it is none
// or nests deeper than max_json_depth.
Expected<nlohmann::json> parse_json_body(const std::string& body);

// A reply body kept as it arrives, in blocks of a fixed size: growing it never
// copies what came before, so that it costs about its own size (a string grown
// piece by piece leaves its smaller buffers' pages behind). One owner.
class BodyBlocks {
public:
    explicit BodyBlocks(std::size_t block_size = 1 << 20) : block_size_(block_size > 0 ? block_size : 1) {}

    void append(std::span<const char> piece);
    std::size_t size() const { return size_; }
    const std::vector<std::string>& blocks() const { return blocks_; }

private:
    std::size_t block_size_;
    std::size_t size_ = 0;
    std::vector<std::string> blocks_;
};

// The body's JSON value written again as compact JSON (no whitespace; strings
// escaped as to_compact_json does, numbers as a parsed value writes them),
// member by member as the text is read: members keep the device's order, a
// repeated member included. "error decoding response body" for a body that is
// no JSON or nests deeper than max_json_depth. Its memory is the text it
// writes, about the body's size.
Expected<std::string> compact_json_body(const BodyBlocks& body);

}  // namespace zozide::net
