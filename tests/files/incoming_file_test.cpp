/*
 * Tests for IncomingFile, which writes incoming data into a folder under a private temporary name
 * and gives it the asked-for name only on commit. create opens the temporary entry, write appends
 * to it, and commit moves it to a free name, adding a number when the name is taken. An
 * IncomingFile dropped without commit leaves nothing in the folder. The tests check permissions
 * before and after commit, that existing files are kept, that parallel commits of one name all
 * survive, and the error text on failure.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "files/incoming_file.hpp"
#include "files/temp_folder.hpp"
#include "support/temp_home.hpp"

namespace zozide::files {
namespace {

using test::read_text;
using test::TempFolder;

mode_t mode_of(const std::filesystem::path& path)
{
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Only the permission bits, including setuid, setgid and sticky, are kept, so the result
    // compares directly with octal modes such as 0600.
    return st.st_mode & 07777;
}

TEST(IncomingFile, DataStaysUnderATemporaryPrivateNameUntilCommitted)
{
    TempFolder folder;
    auto file = IncomingFile::create(folder.path());
    ASSERT_TRUE(file.ok()) << file.error();
    ASSERT_TRUE(file->write(std::string_view("first half, ")).ok());

    const auto names = folder.names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names.count("report.pdf"), 0u);
    // While data is still arriving, the single entry has mode 0600, so no other user can read a
    // half-written file.
    EXPECT_EQ(mode_of(folder.path() / *names.begin()), 0600u);

    ASSERT_TRUE(file->write(std::string_view("second half")).ok());
    auto saved = file->commit("report.pdf");
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(*saved, folder.path() / "report.pdf");
    EXPECT_EQ(folder.names(), std::set<std::string>{"report.pdf"});
    EXPECT_EQ(read_text(*saved), "first half, second half");
    // umask can only be read by setting it, so it is set to 022 and put straight back. The
    // committed file should then have the ordinary creation mode 0666 minus the mask, for example
    // 0644 under umask 022.
    const mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(mode_of(*saved), 0666u & ~mask);
}

TEST(IncomingFile, NothingStaysBehindWhenNotCommitted)
{
    TempFolder folder;
    {
        auto file = IncomingFile::create(folder.path());
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(file->write(std::string_view("partial")).ok());
    }
    // Leaving the scope destroys the uncommitted file, and its temporary entry must go with it.
    EXPECT_TRUE(folder.names().empty());
}

TEST(IncomingFile, ExistingFilesAreNeverReplaced)
{
    TempFolder folder;
    test::write_text(folder.path() / "archive.tar.gz", "old");
    test::write_text(folder.path() / "archive (1).tar.gz", "older");
    auto file = IncomingFile::create(folder.path());
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->write(std::string_view("new")).ok());
    auto saved = file->commit("archive.tar.gz");
    ASSERT_TRUE(saved.ok()) << saved.error();
    // Both archive.tar.gz and archive (1).tar.gz are taken, so the number goes before the double
    // extension and climbs to 2.
    EXPECT_EQ(*saved, folder.path() / "archive (2).tar.gz");
    EXPECT_EQ(read_text(*saved), "new");
    EXPECT_EQ(read_text(folder.path() / "archive.tar.gz"), "old");
    EXPECT_EQ(read_text(folder.path() / "archive (1).tar.gz"), "older");
}

TEST(IncomingFile, FilesOfOneNameCommittedAtOnceAllStand)
{
    TempFolder folder;
    const int writers = 8;
    std::vector<std::string> paths(writers);
    std::vector<std::thread> threads;
    // Eight threads commit the same name at once. The test expects no two commits to claim one
    // name and each file to keep its own content.
    for (int i = 0; i < writers; ++i) {
        threads.emplace_back([&, i] {
            auto file = IncomingFile::create(folder.path());
            // A thread that fails at any step leaves its path empty, which the name count and
            // content reads below then catch.
            if (!file) return;
            if (!file->write(std::string(100'000, static_cast<char>('a' + i))).ok()) return;
            if (auto saved = file->commit("same.bin")) paths[i] = saved->string();
        });
    }
    for (auto& t : threads) t.join();

    std::set<std::string> distinct(paths.begin(), paths.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(writers));
    EXPECT_EQ(folder.names().size(), static_cast<std::size_t>(writers));
    for (int i = 0; i < writers; ++i)
        EXPECT_EQ(read_text(paths[i]), std::string(100'000, static_cast<char>('a' + i))) << paths[i];
}

TEST(IncomingFile, FailuresGiveTheIoErrorTextAndLeaveNothing)
{
    TempFolder folder;
    auto missing = IncomingFile::create(folder.path() / "no such folder");
    ASSERT_FALSE(missing.ok());
    // The error text is the operating system's message followed by the errno value.
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    {
        auto file = IncomingFile::create(folder.path());
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(file->write(std::string_view("data")).ok());
        // The name's folder part does not exist, so commit fails, and the temporary entry must
        // still be removed when the file goes out of scope.
        auto saved = file->commit("no such folder/report.pdf");
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error(), "No such file or directory (os error 2)");
    }
    EXPECT_TRUE(folder.names().empty());
}

}  // namespace
}  // namespace zozide::files
