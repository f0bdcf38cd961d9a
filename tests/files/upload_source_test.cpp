/*
 * Tests UploadSource on a named pipe that never reaches end of file. The source opens without a
 * known length, read_through runs on the pool until a deadline, and the test checks that giving up
 * leaves no open or named temporary file behind. TMPDIR is pointed at a private folder for the
 * test so that any leftover there can be seen.
 */
#include "files/upload_source.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "files/open_files.hpp"
#include "files/temp_folder.hpp"
#include "support/run_on_pool.hpp"

namespace zozide::files {
namespace {

using namespace std::chrono_literals;

// A pipe whose writer stays and never closes has no end: the read-through
// gives up at its deadline, and its copy goes with it.
TEST(UploadSource, APipeThatNeverEndsIsGivenUpAtTheDeadline)
{
    test::TempFolder local;
    test::TempFolder temp;
    // Points TMPDIR at the test folder and, when the test ends, restores the earlier value or
    // unsets it if there was none, so later tests see the original environment.
    struct TempDirIs {
        std::optional<std::string> saved;
        explicit TempDirIs(const std::filesystem::path& folder)
        {
            if (const char* value = getenv("TMPDIR")) saved = value;
            setenv("TMPDIR", folder.c_str(), 1);
        }
        ~TempDirIs() { saved ? setenv("TMPDIR", saved->c_str(), 1) : unsetenv("TMPDIR"); }
    } temp_dir_is(temp.path());

    const auto pipe = local.path() / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Opening the FIFO read-write keeps a writer attached without blocking, so a reader never sees
    // end of file. Four bytes are already waiting in it.
    const int writer = open(pipe.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "some", 4), 4);
    auto source = UploadSource::open(pipe.string());
    ASSERT_TRUE(source.ok()) << source.error();
    EXPECT_FALSE(source->has_length());

    const auto read = test::run_on_pool(source->read_through(std::chrono::steady_clock::now() + 100ms));
    EXPECT_EQ(read.end, ReadThroughEnd::too_late);
    EXPECT_FALSE(source->has_length());
    // No descriptor into the temp folder may stay open, not even one for a file that has lost its
    // name.
    EXPECT_TRUE(test::files_open_in(temp.path()).empty());
    EXPECT_TRUE(temp.names().empty());
    close(writer);
}

}  // namespace
}  // namespace zozide::files
