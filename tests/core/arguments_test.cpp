/*
 * Checks decode_arg, which takes one string argument out of a call's JSON payload. When it cannot,
 * it returns a refusal text prefixed with the key and the command name.
 */
#include <gtest/gtest.h>

#include "core/arguments.hpp"

namespace zozide {
namespace {

CommandCall call_with(std::string name, nlohmann::json args)
{
    CommandCall call;
    call.name = std::move(name);
    call.arguments = std::move(args);
    return call;
}

TEST(DecodeArg, TakesTheStringUnchanged)
{
    // Surrounding spaces are kept, and the unrelated member "x" is ignored.
    auto call = call_with("forget", {{"host", "  Studio.local "}, {"x", 1}});
    auto host = decode_arg(call, "host");
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(*host, "  Studio.local ");
}

TEST(DecodeArg, RefusalTexts)
{
    struct Case {
        nlohmann::json args;
        std::string inner;
    };
    // Paired by index with inner below. Any non-string value gives an invalid-type text naming its
    // JSON kind, and 2.0 still counts as a floating point. An empty object, an array and a bare
    // string payload all read as a missing key.
    const std::string json_text_cases[] = {
        R"({"host":null})",   R"({"host":true})",   R"({"host":false})", R"({"host":5})",
        R"({"host":-3})",     R"({"host":1.5})",    R"({"host":2.0})",   R"({"host":[]})",
        R"({"host":{}})",     R"({})",              R"([])",             R"("host")",
    };
    const std::string inner[] = {
        "invalid type: null, expected a string",
        "invalid type: boolean `true`, expected a string",
        "invalid type: boolean `false`, expected a string",
        "invalid type: integer `5`, expected a string",
        "invalid type: integer `-3`, expected a string",
        "invalid type: floating point `1.5`, expected a string",
        "invalid type: floating point `2.0`, expected a string",
        "invalid type: sequence, expected a string",
        "invalid type: map, expected a string",
        "command forget missing required key host",
        "command forget missing required key host",
        "command forget missing required key host",
    };
    // Both arrays hold twelve entries, so i indexes them together.
    for (std::size_t i = 0; i < std::size(inner); ++i) {
        auto call = call_with("forget", nlohmann::json::parse(json_text_cases[i]));
        auto host = decode_arg(call, "host");
        ASSERT_FALSE(host.ok()) << json_text_cases[i];
        EXPECT_EQ(host.error(), "invalid args `host` for command `forget`: " + inner[i])
            << json_text_cases[i];
    }
}

TEST(DecodeArg, BytesPayload)
{
    CommandCall call;
    call.name = "fs_list";
    // A bytes payload is refused for any key, with its own text.
    call.arguments = Bytes{1, 2, 3};
    auto path = decode_arg(call, "path");
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error(),
              "invalid args `path` for command `fs_list`: command fs_list expected a value for key "
              "path but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace zozide
