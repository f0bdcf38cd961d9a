/*
 * Checks that compact_json_body, fed through BodyBlocks, and parse_json_body accept and refuse the
 * same bodies, both failing with "error decoding response body". Accepted bodies are compared with
 * the input in the nesting cases and with to_compact_json of a parsed Json otherwise. The
 * streaming rewrite must therefore match the parser's own compact output while reading blocks of
 * any size.
 */
#include "net/json_body.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/command_call.hpp"
#include "support/json_bodies.hpp"

using namespace zozide;
using namespace zozide::net;

namespace {

using test::Nesting;
using test::nested;

// The body as the listing keeps it, in blocks of `block_size` bytes.
Expected<std::string> compact(const std::string& body, std::size_t block_size = 1 << 20)
{
    // The default of 1 << 20 bytes per block keeps these bodies in few blocks; the tests pass 1, 2
    // or 3 instead to split tokens and escapes across block boundaries.
    BodyBlocks blocks(block_size);
    blocks.append(body);
    return compact_json_body(blocks);
}

TEST(JsonBody, NestingPastTheLimitIsADecodingError)
{
    struct Case {
        std::size_t depth;
        bool taken;
    };
    // 256 levels are the deepest taken and 257 the first refused; 100'000 checks that a body far
    // past the limit gives the same error.
    const Case cases[] = {{1, true}, {255, true}, {256, true}, {257, false}, {100'000, false}};
    for (const Nesting shape : {Nesting::arrays, Nesting::objects, Nesting::mixed}) {
        for (const Case& c : cases) {
            const std::string body = nested(c.depth, shape);
            SCOPED_TRACE(std::to_string(c.depth) + " levels, shape " + std::to_string(static_cast<int>(shape)));
            const auto tree = parse_json_body(body);
            const auto text = compact(body);
            EXPECT_EQ(tree.ok(), c.taken);
            EXPECT_EQ(text.ok(), c.taken);
            if (c.taken) {
                EXPECT_EQ(*text, body);
                EXPECT_EQ(tree->dump(), body);
            } else {
                EXPECT_EQ(tree.error(), "error decoding response body");
                EXPECT_EQ(text.error(), "error decoding response body");
            }
        }
    }
    // Deep nesting anywhere in the body counts, not only at its start.
    EXPECT_FALSE(compact("[1,{\"a\":[]}," + nested(300, Nesting::mixed) + "]").ok());
    // Two siblings each 255 deep inside one array reach 256, which is still allowed: depth counts
    // along one path and is not summed across siblings.
    EXPECT_TRUE(compact("[" + nested(255, Nesting::objects) + "," + nested(255, Nesting::arrays) + "]").ok());
}

// The rewrite writes what a parsed value written compactly gives, except that
// members stay as the device sent them.
TEST(JsonBody, CompactRewriteMatchesTheParsedValue)
{
    const std::string bodies[] = {
        " { \"path\" : \"/x\" ,\n \"parent\":null, \"entries\" : [ {\"name\":\"a b\",\"is_dir\":false,\"size\":1.50} ] } ",
        R"({"z": "\u0041\/", "a": {}, "b": [], "c": [[], {}]})",
        R"(["\"\\\b\f\n\r\t\u0001\u001f\u007f", "\ud83d\ude00 Grüße", "</script>"])",
        "[0, -0, -0.0, 1E2, 1e-7, 2.5e+300, 18446744073709551615, 18446744073709551616, -9223372036854775808]",
        "[true,false,null]",
        "\"just text\"",
        "42",
        "  null  ",
    };
    for (const std::string& body : bodies) {
        for (const std::size_t block_size : {std::size_t(1), std::size_t(3), body.size()}) {
            const auto text = compact(body, block_size);
            ASSERT_TRUE(text.ok()) << body << " in blocks of " << block_size;
            // Numbers such as 1.50, -0 and 18446744073709551616 must come out as the parser writes
            // them, wherever the block boundaries fall inside them.
            EXPECT_EQ(*text, to_compact_json(Json::parse(body))) << body << " in blocks of " << block_size;
        }
    }
    EXPECT_EQ(*compact(R"({"a":1, "b":2, "a":3})"), R"({"a":1,"b":2,"a":3})");
}

TEST(JsonBody, NoJsonIsADecodingError)
{
    const std::string bodies[] = {
        "", "   ", "not json", "[1,]", "{\"a\"}", "{\"a\":1,}", "[1] x", "[1][2]", "\"\\ud800\"", "\"\xff\"",
        "\"tab\there\"", "1e400", "[", "{\"entries\": [", "01", "NaN",
    };
    for (const std::string& body : bodies) {
        // Blocks of 2 bytes make the failure be found across boundaries, including the unfinished
        // bodies "[" and "{\"entries\": [" that end mid-value.
        EXPECT_FALSE(compact(body, 2).ok()) << body;
        EXPECT_FALSE(parse_json_body(body).ok()) << body;
    }
}

}  // namespace
