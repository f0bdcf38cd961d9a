// The simulated device's shared folder: device paths map into the folder and
// nowhere else, links included, and its query reading.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "folder.hpp"
#include "query.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using zozide::sim::query_value;
using zozide::sim::SharedFolder;

// Each test gets its own TempHome with a "shared" folder and a sibling "outside" folder. SetUp
// makes three links in the shared folder: "out" and "secret-link" lead outside, while "docs-link"
// resolves back inside to Documents. The tests check that only the last one can be used.
class SharedFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(shared() / "Documents");
        fs::create_directories(outside());
        zozide::test::write_text(shared() / "readme.txt", "hello");
        zozide::test::write_text(shared() / "Documents" / "a b.txt", "doc");
        zozide::test::write_text(outside() / "secret.txt", "secret");
        fs::create_directory_symlink(outside(), shared() / "out");
        fs::create_symlink(outside() / "secret.txt", shared() / "secret-link");
        fs::create_directory_symlink(shared() / "Documents", shared() / "docs-link");
    }

    fs::path shared() const { return home_.root() / "shared"; }
    fs::path outside() const { return home_.root() / "outside"; }

    zozide::test::TempHome home_;
};

TEST_F(SharedFolderTest, ListsTheRootAndFoldersWithTheirParents)
{
    SharedFolder folder(shared());
    const auto root = nlohmann::json::parse(folder.list("").body);
    // The folder's root is reported as the device path "/home/zolt" with an empty parent, and
    // list("") lists that same root.
    EXPECT_EQ(root["path"], "/home/zolt");
    EXPECT_EQ(root["parent"], "");
    // Folders first, then files; links that lead outside are not shown.
    EXPECT_EQ(root["entries"], nlohmann::json::parse(R"([
        {"name": "Documents", "is_dir": true, "size": 0},
        {"name": "docs-link", "is_dir": true, "size": 0},
        {"name": "readme.txt", "is_dir": false, "size": 5}])"));

    // A subfolder is listed under its device path, with the root as its parent.
    const auto docs = nlohmann::json::parse(folder.list("/home/zolt/Documents").body);
    EXPECT_EQ(docs["path"], "/home/zolt/Documents");
    EXPECT_EQ(docs["parent"], "/home/zolt");
    EXPECT_EQ(docs["entries"][0]["name"], "a b.txt");
}

TEST_F(SharedFolderTest, RefusesEveryPathThatLeavesTheFolder)
{
    SharedFolder folder(shared());
    // Each path is tried with list, read and write. Paths under /home/zolt that escape through
    // ".." or through a link give 403. Paths outside /home/zolt, or paths that do not exist, give
    // 404; "/home/zoltx" shares only a string prefix with the root.
    const struct {
        const char* path;
        int status;
    } cases[] = {
        {"/home/zolt/..", 403},
        {"/home/zolt/Documents/../../outside", 403},
        {"/home/zolt/out", 403},
        {"/home/zolt/out/secret.txt", 403},
        {"/home/zolt/secret-link", 403},
        {"/etc", 404},
        {"/home/zoltx", 404},
        {"/home/zolt/missing", 404},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(folder.list(c.path).status, c.status) << c.path;
        EXPECT_EQ(folder.read(c.path).status, c.status) << c.path;
        EXPECT_EQ(folder.write(c.path, "x.txt", "x").status, c.status) << c.path;
    }
    // After every refused write, the outside file is unchanged and no x.txt has appeared next to
    // it.
    EXPECT_EQ(zozide::test::read_text(outside() / "secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(outside() / "x.txt"));
}

TEST_F(SharedFolderTest, ReadsFilesThroughLinksThatStayInside)
{
    SharedFolder folder(shared());
    auto reply = folder.read("/home/zolt/docs-link/a b.txt");
    ASSERT_EQ(reply.status, 200);
    std::string body;
    // stream() is called until it returns an empty piece, so the body may come in several pieces;
    // stream_length is the file's size, 3 for "doc".
    for (std::string piece = reply.stream(); !piece.empty(); piece = reply.stream()) body += piece;
    EXPECT_EQ(body, "doc");
    EXPECT_EQ(reply.stream_length, 3u);
    // Reading a folder is a bad request (400), not a not-found.
    EXPECT_EQ(folder.read("/home/zolt/Documents").status, 400);
}

TEST_F(SharedFolderTest, WritesPlainNamesOnlyAndReplacesALinkRatherThanItsTarget)
{
    SharedFolder folder(shared());
    // A name that is empty, is a dot entry or contains a slash gives 400; the name of an existing
    // folder gives 409.
    for (const char* name : {"", ".", "..", "a/b"})
        EXPECT_EQ(folder.write("/home/zolt", name, "x").status, 400) << name;
    EXPECT_EQ(folder.write("/home/zolt", "Documents", "x").status, 409);

    EXPECT_EQ(folder.write("", "new.txt", "fresh").status, 200);
    EXPECT_EQ(zozide::test::read_text(shared() / "new.txt"), "fresh");
    // The write succeeds but replaces the link itself with a plain file, while the target outside
    // keeps "secret".
    EXPECT_EQ(folder.write("/home/zolt", "secret-link", "replaced").status, 200);
    EXPECT_FALSE(fs::is_symlink(shared() / "secret-link"));
    EXPECT_EQ(zozide::test::read_text(shared() / "secret-link"), "replaced");
    EXPECT_EQ(zozide::test::read_text(outside() / "secret.txt"), "secret");
}

TEST(QueryValue, DecodesFormValues)
{
    // In these cases "+" decodes to a space and %XX escapes are decoded. A key without "=" yields
    // "", and a missing key or a target without a query yields nullopt. A "%" with nothing after
    // it is kept as it is.
    const struct {
        const char* target;
        const char* key;
        std::optional<std::string> value;
    } cases[] = {
        {"/fs/list?path=%2Fhome%2Fzolt%2FMy+Files", "path", "/home/zolt/My Files"},
        {"/fs/write?path=&name=a%26b%3D", "name", "a&b="},
        {"/fs/write?path=&name=x", "path", ""},
        {"/fs/list?flag&path=p", "flag", ""},
        {"/fs/list?path=p", "name", std::nullopt},
        {"/fs/list", "path", std::nullopt},
        {"/fs/list?path=100%", "path", "100%"},
    };
    for (const auto& c : cases) EXPECT_EQ(query_value(c.target, c.key), c.value) << c.target;
}

}  // namespace
