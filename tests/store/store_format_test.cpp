// The file's text: exact bytes written, the accepted form read, everything
// else unreadable (and set aside by the next rewrite, never lost).
#include <set>

#include <gtest/gtest.h>

#include "platform/protect.hpp"
#include "store/store.hpp"
#include "store_test_util.hpp"
#include "support/recording_responder.hpp"
#include "support/temp_home.hpp"

namespace zozide::store {
namespace {

using namespace zozide::store::test;
using zozide::test::read_text;
using zozide::test::TempHome;
using zozide::test::write_text;
using namespace std::string_literals;

// Collects every entry in the folder whose name starts with the set-aside prefix. Directory order
// is unspecified, so callers either expect exactly one entry or compare the contents as a set.
std::vector<std::filesystem::path> aside_files(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("nodes.json.unreadable-"))
            out.push_back(entry.path());
    return out;
}

TEST(StoreWrittenForm, ExactBytes)
{
    // One row gives the nodes to save and the exact file text expected once each token value has
    // been replaced by the mask.
    struct Case {
        const char* label;
        std::vector<Node> nodes;
        std::string expected;
    };
    const Case cases[] = {
        {"no devices", {}, "{\n  \"nodes\": []\n}"},
        {"one device",
         {node("192.168.1.20", "tok-1", "Studio", "ab:cd")},
         "{\n"
         "  \"nodes\": [\n"
         "    {\n"
         "      \"host\": \"192.168.1.20\",\n"
         "      \"token\": \"<protected>\",\n"
         "      \"node_name\": \"Studio\",\n"
         "      \"fingerprint\": \"ab:cd\"\n"
         "    }\n"
         "  ]\n"
         "}"},
        {"two devices, empty fingerprint",
         {node("10.0.0.1", "tok-first", "A", ""), node("zolt.local", "tok-second", "B", "ff")},
         "{\n"
         "  \"nodes\": [\n"
         "    {\n"
         "      \"host\": \"10.0.0.1\",\n"
         "      \"token\": \"<protected>\",\n"
         "      \"node_name\": \"A\",\n"
         "      \"fingerprint\": \"\"\n"
         "    },\n"
         "    {\n"
         "      \"host\": \"zolt.local\",\n"
         "      \"token\": \"<protected>\",\n"
         "      \"node_name\": \"B\",\n"
         "      \"fingerprint\": \"ff\"\n"
         "    }\n"
         "  ]\n"
         "}"},
        {"quotes, backslashes, control characters, solidus, non-ASCII",
         {node("h\"o\\st", "tok-special", "Say \"hi\" C:\\ a/b\x01\x1f\b\t\n\f\r\x7f K\u00fcche \xE6\x97\xA5",
               "\x00\x0b"s)},
         "{\n"
         "  \"nodes\": [\n"
         "    {\n"
         "      \"host\": \"h\\\"o\\\\st\",\n"
         "      \"token\": \"<protected>\",\n"
         "      \"node_name\": \"Say \\\"hi\\\" C:\\\\ a/b\\u0001\\u001f\\b\\t\\n\\f\\r\x7f K\u00fcche "
         "\xE6\x97\xA5\",\n"
         "      \"fingerprint\": \"\\u0000\\u000b\"\n"
         "    }\n"
         "  ]\n"
         "}"},
    };
    for (const Case& c : cases) {
        // Each case runs in a lambda so that a failed ASSERT ends only that case and the loop goes
        // on.
        [&] {
            SCOPED_TRACE(c.label);
            // Each case gets a fresh temporary home, so every save starts with no file.
            TempHome home;
            ASSERT_TRUE(save(c.nodes).ok());
            const std::string text = read_text(home.nodes_file());
            std::vector<std::string> tokens;
            // mask_tokens replaces each token value with the mask and collects the originals in
            // file order, which is why tokens[i] pairs with c.nodes[i].
            EXPECT_EQ(mask_tokens(text, &tokens), c.expected);
            ASSERT_EQ(tokens.size(), c.nodes.size());
            for (std::size_t i = 0; i < tokens.size(); ++i) {
                EXPECT_TRUE(platform::is_protected(tokens[i]));
                // The clear token must appear nowhere in the text, not only outside the token
                // member.
                EXPECT_EQ(text.find(c.nodes[i].token), std::string::npos) << "token in clear";
                auto clear = platform::unprotect(tokens[i]);
                ASSERT_TRUE(clear.ok());
                EXPECT_EQ(*clear, c.nodes[i].token);
            }
            // Loading gives back the same four fields, with the tokens unprotected again.
            EXPECT_EQ(fields(load_nodes()), fields(c.nodes));
        }();
    }
}

TEST(StoreAcceptedForm, ReadableFiles)
{
    struct Case {
        const char* label;
        std::string text;
        std::vector<Fields> expected;
    };
    const Fields a{"10.0.0.1", "tA", "A", "fa"};
    // b has an empty fingerprint, which must count as a present string.
    const Fields b{"10.0.0.2", "tB", "B", ""};
    // These cases are forms the reader accepts beyond what the writer emits. Object records may
    // have any member order and unknown members. Records may be arrays of four strings in host,
    // token, node_name, fingerprint order. The top value may be an array holding only the list.
    // Repeated keys pass only inside members the reader skips.
    const Case cases[] = {
        {"empty list", R"({"nodes":[]})", {}},
        {"members in any order, extra members at both levels",
         R"({"version":2,"nodes":[{"fingerprint":"fa","node_name":"A","x":{"host":1},"token":"tA","host":"10.0.0.1"}],"more":[null]})",
         {a}},
        {"repeated members inside an ignored member",
         R"({"x":{"nodes":1,"nodes":2},"nodes":[{"host":"10.0.0.1","token":"tA","node_name":"A","fingerprint":"fa","y":{"host":"1","host":"2"}}]})",
         {a}},
        {"top value an array holding the list",
         R"([[{"host":"10.0.0.1","token":"tA","node_name":"A","fingerprint":"fa"}]])",
         {a}},
        {"records as arrays of four strings",
         R"({"nodes":[["10.0.0.1","tA","A","fa"],["10.0.0.2","tB","B",""]]})",
         {a, b}},
        {"both array forms", R"([[["10.0.0.2","tB","B",""]]])", {b}},
        {"duplicate hosts kept in order",
         R"({"nodes":[["10.0.0.1","tA","A","fa"],["10.0.0.1","tB","B",""]]})",
         {a, Fields{"10.0.0.1", "tB", "B", ""}}},
        {"space, tab, CR and LF around tokens",
         " \t\r\n{ \"nodes\" :\r\n[ [\"10.0.0.1\",\t\"tA\",\"A\",\"fa\"] ] }\n\t ",
         {a}},
        {"escapes resolved",
         R"({"nodes":[["10.0.0.1","t\"\\\/\u00e9\ud83d\ude00","A\nB","fa"]]})",
         {Fields{"10.0.0.1", "t\"\\/\xC3\xA9\xF0\x9F\x98\x80", "A\nB", "fa"}}},
    };
    // No ASSERT runs inside, so no lambda is needed to keep the loop going.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempHome home;
        write_text(home.nodes_file(), c.text);
        EXPECT_EQ(fields(load_nodes()), c.expected);
    }
}

// Unreadable files: readers see no device; the next rewrite keeps the file
// byte for byte under a new name and writes the new list.
TEST(StoreAcceptedForm, UnreadableFilesAreSetAsideNotLost)
{
    // One valid record is reused so that most cases differ from an accepted file by a single
    // fault.
    const std::string record = R"({"host":"10.0.0.1","token":"tA","node_name":"A","fingerprint":"fa"})";
    struct Case {
        const char* label;
        std::string text;
    };
    // The reader is strict. It rejects a byte-order mark, comments, trailing commas, a form feed
    // as whitespace, and text or a second value after the top value. It also rejects invalid or
    // overlong UTF-8, a lone surrogate escape, repeated members, and missing, null or wrongly
    // typed fields. Records must be exactly four strings, and a top array must hold exactly one
    // element.
    const Case cases[] = {
        {"empty file", ""},
        {"missing fingerprint", R"({"nodes":[{"host":"h","token":"t","node_name":"n"}]})"},
        {"null fingerprint", R"({"nodes":[{"host":"h","token":"t","node_name":"n","fingerprint":null}]})"},
        {"number where a string belongs",
         R"({"nodes":[{"host":5,"token":"t","node_name":"n","fingerprint":""}]})"},
        {"repeated host",
         R"({"nodes":[{"host":"a","host":"b","token":"t","node_name":"n","fingerprint":""}]})"},
        {"repeated nodes", "{\"nodes\":[" + record + "],\"nodes\":[]}"},
        {"byte-order mark", "\xEF\xBB\xBF{\"nodes\":[" + record + "]}"},
        {"text after the value", "{\"nodes\":[" + record + "]} x"},
        {"a second value", "{\"nodes\":[]}{\"nodes\":[]}"},
        {"invalid UTF-8 in a string", "{\"nodes\":[[\"h\",\"t\",\"n\xff\",\"\"]]}"},
        {"overlong UTF-8", "{\"nodes\":[[\"h\",\"t\",\"\xC0\xAF\",\"\"]]}"},
        {"lone surrogate escape", R"({"nodes":[["h","t","\ud800",""]]})"},
        {"comment", "{\"nodes\":[] /* c */}"},
        {"trailing comma", "{\"nodes\":[" + record + ",]}"},
        {"form feed as whitespace", "\f{\"nodes\":[]}"},
        {"no nodes member", R"({"devices":[]})"},
        {"nodes not a list", R"({"nodes":{}})"},
        {"nodes null", R"({"nodes":null})"},
        {"top value a string", R"("nodes")"},
        {"top array of two elements", "[[" + record + "],[]]"},
        {"record of three strings", R"({"nodes":[["h","t","n"]]})"},
        {"record of five strings", R"({"nodes":[["h","t","n","f","x"]]})"},
        {"record array holding a number", R"({"nodes":[["h","t","n",1]]})"},
        {"record a string", R"({"nodes":["h"]})"},
    };
    for (const Case& c : cases) {
        [&] {
            SCOPED_TRACE(c.label);
            TempHome home;
            write_text(home.nodes_file(), c.text);
            // All three read paths treat the file as an empty list: load_nodes, the list_nodes
            // answer "[]", and find_node failing.
            EXPECT_TRUE(load_nodes().empty());
            zozide::test::AnswerBox listed;
            list_nodes(zozide::test::make_call("list_nodes", nlohmann::json::object(), listed));
            EXPECT_EQ(listed.peek()->body, "[]");
            EXPECT_FALSE(find_node("10.0.0.1").ok());

            // Only the save moves the unreadable file aside; the reads above leave it where it is.
            ASSERT_TRUE(save({node("10.0.0.9", "t9", "new", "")}).ok());
            const auto aside = aside_files(home.nodes_file().parent_path());
            // Exactly one file is set aside, and it holds the old text byte for byte, even when
            // that text is empty.
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(read_text(aside[0]), c.text);
            // The new list is written at the usual name.
            EXPECT_EQ(fields(load_nodes()), (std::vector<Fields>{{"10.0.0.9", "t9", "new", ""}}));
        }();
    }
}

// Two rewrites over two different unreadable files must leave two aside files; if the second
// reused the first name, "first" would be lost.
TEST(StoreAcceptedForm, EachUnreadableFileKeepsItsOwnName)
{
    TempHome home;
    const auto folder = home.nodes_file().parent_path();
    write_text(home.nodes_file(), "first");
    ASSERT_TRUE(save({}).ok());
    write_text(home.nodes_file(), "second");
    ASSERT_TRUE(save({}).ok());
    std::set<std::string> kept;
    // The texts are compared as a set because directory order is unspecified.
    for (const auto& f : aside_files(folder)) kept.insert(read_text(f));
    EXPECT_EQ(kept, (std::set<std::string>{"first", "second"}));
}

TEST(StoreAcceptedForm, AFolderInTheFilesPlaceIsSetAside)
{
    TempHome home;
    // A folder with content at the file's path reads as no devices and is moved aside whole.
    std::filesystem::create_directories(home.nodes_file() / "inner");
    EXPECT_TRUE(load_nodes().empty());
    ASSERT_TRUE(save({}).ok());
    EXPECT_EQ(read_text(home.nodes_file()), "{\n  \"nodes\": []\n}");
    const auto aside = aside_files(home.nodes_file().parent_path());
    ASSERT_EQ(aside.size(), 1u);
    // The aside entry is the old folder itself, with its inner folder still inside.
    EXPECT_TRUE(std::filesystem::is_directory(aside[0] / "inner"));
}

// A rewrite that changes nothing still writes the object form. Array records become objects, and
// unknown top members such as version and x are dropped.
TEST(StoreAcceptedForm, RewriteWritesTheObjectFormWithoutExtraMembers)
{
    TempHome home;
    write_text(home.nodes_file(), R"({"version":3,"nodes":[["10.0.0.1","tA","A","fa"]],"x":1})");
    ASSERT_TRUE(rewrite_nodes([](std::vector<Node>&) {}).ok());
    EXPECT_EQ(mask_tokens(read_text(home.nodes_file())),
              "{\n  \"nodes\": [\n    {\n      \"host\": \"10.0.0.1\",\n      \"token\": \"<protected>\",\n"
              "      \"node_name\": \"A\",\n      \"fingerprint\": \"fa\"\n    }\n  ]\n}");
    // The top-array form is also rewritten as the object form.
    write_text(home.nodes_file(), R"([[["10.0.0.1","tA","A","fa"]]])");
    ASSERT_TRUE(rewrite_nodes([](std::vector<Node>&) {}).ok());
    EXPECT_TRUE(read_text(home.nodes_file()).starts_with("{\n  \"nodes\": [\n    {\n"));
}

}  // namespace
}  // namespace zozide::store
