// The key file: made once with owner-only access, and refused when it could
// have been read or swapped by someone else.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "platform/token_key.hpp"
#include "support/temp_home.hpp"

namespace zozide::platform {
namespace {

using zozide::test::file_mode;
using zozide::test::TempHome;
using zozide::test::write_text;

TEST(KeyFile, MadeOnceThenReadBack)
{
    TempHome home;
    const auto file = home.root() / "deep" / "share" / "ZoltBridge" / "token-key";
    // The folders do not exist yet; creating the key also makes them, the folder with 0700 and the
    // file with 0600 holding 32 bytes.
    auto made = load_key_file(file, true);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(file_mode(file), 0600u);
    EXPECT_EQ(file_mode(file.parent_path()), 0700u);
    EXPECT_EQ(std::filesystem::file_size(file), 32u);

    // Loading again, with or without create, must give the same bytes, so create must not replace
    // a key that is already there.
    for (bool create : {false, true}) {
        // The lambda lets ASSERT_TRUE end only this pass of the loop rather than the whole test.
        [&] {
            auto again = load_key_file(file, create);
            ASSERT_TRUE(again.ok()) << again.error();
            EXPECT_EQ(*again, *made);
        }();
    }
    // Only the key file may remain in its folder after the three loads.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1)
        << "a temporary file was left behind";

    // Without create, a missing file fails, and the text carries the system's message for error 2.
    auto missing = load_key_file(home.root() / "none" / "token-key", false);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("No such file or directory (os error 2)"), std::string::npos);
}

TEST(KeyFile, RefusedWhenOthersCouldReadOrSwapIt)
{
    struct Case {
        const char* label;
        std::function<void(const std::filesystem::path& file, const std::filesystem::path& good)> make;
        std::string says;
    };
    // A key file of `size` bytes with permission bits `mode`.
    auto key_of = [](std::size_t size, unsigned mode) {
        return [size, mode](const std::filesystem::path& f, const std::filesystem::path&) {
            write_text(f, std::string(size, 'k'));
            ::chmod(f.c_str(), mode);
        };
    };
    // Group or other bits of any kind refuse the file, write as well as read. A symbolic link is
    // refused even when it points at a valid key, and 31 or 33 bytes miss the 32 required.
    const Case cases[] = {
        {"readable by others", key_of(32, 0644), "other users may open it (mode 0644)"},
        {"readable by the group", key_of(32, 0640), "other users may open it (mode 0640)"},
        {"writable by others", key_of(32, 0602), "other users may open it (mode 0602)"},
        {"symbolic link to a good key", [](auto& f, auto& good) { std::filesystem::create_symlink(good, f); },
         "it is a symbolic link"},
        {"a folder", [](auto& f, auto&) { std::filesystem::create_directories(f); },
         "it is not a regular file"},
        {"short", key_of(31, 0600), "it does not hold a key of 32 bytes"},
        {"long", key_of(33, 0600), "it does not hold a key of 32 bytes"},
    };
    for (const Case& c : cases) {
        [&] {
            SCOPED_TRACE(c.label);
            TempHome home;
            const auto good = home.root() / "good-key";
            ASSERT_TRUE(load_key_file(good, true).ok());
            const auto file = home.root() / "ZoltBridge" / "token-key";
            std::filesystem::create_directories(file.parent_path());
            c.make(file, good);
            // Create must not repair or replace a refused file: both calls give the same refusal.
            for (bool create : {false, true}) {
                auto key = load_key_file(file, create);
                ASSERT_FALSE(key.ok());
                EXPECT_EQ(key.error(), "The key file " + file.string() + " is refused: " + c.says + ".");
            }
        }();
    }
}

TEST(KeyFile, RefusedWhenAnotherUserOwnsIt)
{
    // Handing the file to another uid with chown needs root, so other runs skip this test.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    TempHome home;
    const auto file = home.root() / "token-key";
    ASSERT_TRUE(load_key_file(file, true).ok());
    ASSERT_EQ(::chown(file.c_str(), 12345, 12345), 0);
    auto key = load_key_file(file, false);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error(), "The key file " + file.string() + " is refused: it belongs to another user.");
}

}  // namespace
}  // namespace zozide::platform
