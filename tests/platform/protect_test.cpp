// Data protection with the key file (no Secret Service answers here): tokens
// round-trip, clear values pass through, damaged values are refused.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/protect.hpp"
#include "support/temp_home.hpp"

namespace zozide::platform {
namespace {

using namespace std::string_literals;

// The key is fetched once per process, so the whole binary shares one home.
class OneHome : public ::testing::Environment {
public:
    // Made before the first test and removed after the last, so every test and the one key fetch
    // see the same home.
    void SetUp() override { home = std::make_unique<zozide::test::TempHome>(); }
    void TearDown() override { home.reset(); }
    static inline std::unique_ptr<zozide::test::TempHome> home;
};
// Registering in a static initialiser puts the environment in place before the tests run; gtest
// takes ownership of the pointer.
const auto* const one_home = ::testing::AddGlobalTestEnvironment(new OneHome);

TEST(Protect, TokensRoundTripUnderTheKeyFile)
{
    // Includes empty, long, NUL and 0xff bytes, and a token already carrying the prefix, which
    // must be sealed again rather than taken as sealed.
    const std::string tokens[] = {"",
                                  "a",
                                  "3f9c1e7a-long-device-token",
                                  std::string(1000, 'x'),
                                  "nul\0and\xff bytes"s,
                                  "zp1f:looks-protected"};
    for (const std::string& token : tokens) {
        [&] {
            SCOPED_TRACE(token);
            auto first = protect(token);
            auto second = protect(token);
            ASSERT_TRUE(first.ok()) << first.error();
            ASSERT_TRUE(second.ok());
            EXPECT_TRUE(first->starts_with("zp1f:"));
            EXPECT_TRUE(is_protected(*first));
            EXPECT_NE(*first, *second) << "a fresh nonce each time";
            // Tokens of three bytes or fewer are skipped, because they could appear in the encoded
            // output by chance.
            if (token.size() > 3) {
                EXPECT_EQ(first->find(token), std::string::npos);
            }
            auto clear = unprotect(*first);
            ASSERT_TRUE(clear.ok()) << clear.error();
            EXPECT_EQ(*clear, token);
        }();
    }

    // After protect, the key file sits in the shared home as a regular 32-byte file with mode 0600
    // in a 0700 folder; lstat keeps a symbolic link from passing as regular.
    const auto key = OneHome::home->key_file();
    struct stat st {};
    ASSERT_EQ(::lstat(key.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(::lstat(key.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(Protect, ValuesWithoutThePrefixAreClearTokens)
{
    // The prefix must match exactly and in lower case; near misses and a leading space are clear
    // tokens, returned unchanged.
    for (const char* value : {"abc", "", "zp1", "zp1:abc", "ZP1F:abc", "zp2f:abc", " zp1f:abc", "zp1x:abc"}) {
        [&] {
            SCOPED_TRACE(value);
            EXPECT_FALSE(is_protected(value));
            auto clear = unprotect(value);
            ASSERT_TRUE(clear.ok());
            EXPECT_EQ(*clear, value);
        }();
    }
}

TEST(Protect, DamagedOrForeignValuesAreRefused)
{
    auto good = protect("device-token");
    ASSERT_TRUE(good.ok());
    const std::string body = good->substr(5);
    std::string flipped = *good;
    // Index 10 lies past the five-character prefix, so this damages the sealed part; switching
    // between 'A' and 'B' always changes the character.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    const std::string cases[] = {
        "zp1f:",
        "zp1f:AAAA",
        flipped,
        good->substr(0, good->size() - 4),
        "zp1f:!!!!" + body.substr(4),
        "zp1f:" + body + "=",
        "zp1f:" + body.substr(1),
        "zp1s:" + body,                           // the Secret Service key, which nobody holds here
        "zp1f:" + std::string(body.size(), 'A'),  // another user's key
    };
    // Each value carries a known prefix, so is_protected holds, yet opening it must fail.
    for (const std::string& value : cases) {
        SCOPED_TRACE(value);
        EXPECT_TRUE(is_protected(value));
        EXPECT_FALSE(unprotect(value).ok());
    }
}

}  // namespace
}  // namespace zozide::platform
