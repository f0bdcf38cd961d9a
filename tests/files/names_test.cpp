/*
 * Table tests for the name helpers. download_name turns a remote path into a usable local file
 * name or falls back to download.bin. upload_name takes the last component of a local path or
 * gives nothing. numbered_name puts a counter before the extension and keeps the result within a
 * byte limit. Each row pairs an input with the expected output, and the input is printed when a
 * row fails.
 */
#include <gtest/gtest.h>

#include "files/names.hpp"

namespace zozide::files {
namespace {

TEST(DownloadName, TakesThePlainLastSegment)
{
    struct Case {
        std::string remote_path;
        std::string name;
    };
    // Both slash and backslash split segments. A last segment that is empty, a dot or dot-dot,
    // contains a colon or contains a NUL byte gives download.bin. The NUL row builds its string
    // with an explicit length so the byte survives.
    const Case cases[] = {
        {"/home/pi/report.pdf", "report.pdf"},
        {"D:\\Data\\log.txt", "log.txt"},
        {"/home/pi\\mixed/dir\\last one.txt", "last one.txt"},
        {"C:\\a/b\\c/notes.md", "notes.md"},
        {"plain.txt", "plain.txt"},
        {"/srv/Grüße ünïcode.txt", "Grüße ünïcode.txt"},
        {"/home/pi/.bashrc", ".bashrc"},
        {"", "download.bin"},
        {"/home/pi/", "download.bin"},
        {"D:\\Data\\", "download.bin"},
        {"/home/pi/..", "download.bin"},
        {"..", "download.bin"},
        {"/home/pi/.", "download.bin"},
        {"D:evil.txt", "download.bin"},
        {"/home/pi/report.txt:hidden", "download.bin"},
        {std::string("/tmp/bad\0name.txt", 17), "download.bin"},
    };
    for (const Case& c : cases) EXPECT_EQ(download_name(c.remote_path), c.name) << c.remote_path;
}

TEST(UploadName, LastComponentOfALocalPath)
{
    struct Case {
        std::string local_path;
        std::optional<std::string> name;
    };
    // Only the slash separates here, so a backslash stays part of the name. Trailing slashes and
    // single-dot components are skipped. An empty path, the root, or a path ending in dot-dot
    // gives no name.
    const Case cases[] = {
        {"/home/me/Photos/cat 1.jpg", "cat 1.jpg"},
        {"/home/me/Fotos/Ärger über Öl.png", "Ärger über Öl.png"},
        {"relative/notes.txt", "notes.txt"},
        {"notes.txt", "notes.txt"},
        {"/home/me/Photos/", "Photos"},
        {"/home/me/Photos//", "Photos"},
        {"/home/me/./cat.jpg/.", "cat.jpg"},
        {"/home/me\\odd.txt", "me\\odd.txt"},
        {"", std::nullopt},
        {"/", std::nullopt},
        {"//.", std::nullopt},
        {"/home/me/..", std::nullopt},
        {"..", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(upload_name(c.local_path), c.name) << c.local_path;
}

TEST(NumberedName, NumberGoesBeforeTheExtension)
{
    struct Case {
        std::string name;
        unsigned n;
        std::string numbered;
    };
    // n of 0 leaves the name as it is. As the rows show, the number goes before .tar plus a last
    // extension, in any case, and otherwise before the last extension only. A name whose only dot
    // is leading or trailing has no extension.
    const Case cases[] = {
        {"report.pdf", 0, "report.pdf"},
        {"report.pdf", 1, "report (1).pdf"},
        {"report.pdf", 12, "report (12).pdf"},
        {"archive.tar.gz", 1, "archive (1).tar.gz"},
        {"backup.TAR.XZ", 2, "backup (2).TAR.XZ"},
        {"report.v2.pdf", 1, "report.v2 (1).pdf"},
        {"notes.gz", 1, "notes (1).gz"},
        {".tar.gz", 1, ".tar (1).gz"},
        {"README", 1, "README (1)"},
        {".bashrc", 1, ".bashrc (1)"},
        {"trailing.", 1, "trailing. (1)"},
    };
    for (const Case& c : cases) EXPECT_EQ(numbered_name(c.name, c.n), c.numbered) << c.name << " " << c.n;
}

// Names are cut to a small limit here so that the cases stay readable; the
// rule is the same at 255 bytes.
TEST(NumberedName, FitsTheLimitKeepingExtensionAndNumber)
{
    const std::string u = "\xc3\xbc";       // ü, two bytes
    const std::string euro = "\xe2\x82\xac";  // €, three bytes
    struct Case {
        std::string name;
        unsigned n;
        std::size_t limit;
        std::string numbered;
    };
    // For example, abcdefgh.txt with n=1 and limit 12: " (1).txt" takes 8 bytes, leaving 4 for the
    // stem, so the stem becomes abcd. With n=10 and limit 12, the extension is dropped instead of
    // cutting the stem to three bytes.
    const Case cases[] = {
        {"abcdefgh.txt", 0, 12, "abcdefgh.txt"},
        {"abcdefgh.txt", 0, 11, "abcdefg.txt"},
        {"abcdefgh.txt", 1, 12, "abcd (1).txt"},
        {"abcdefgh.txt", 10, 14, "abcde (10).txt"},
        {"abcdefghij.tar.gz", 1, 19, "abcdefgh (1).tar.gz"},
        {"abcdefghijkl", 2, 10, "abcdef (2)"},
        {"a" + u + u + u + ".md", 0, 8, "a" + u + u + ".md"},  // byte 6 is inside the third ü
        {"a" + u + u + u + ".md", 0, 7, "a" + u + ".md"},
        {euro + euro + euro, 1, 10, euro + euro + " (1)"},
        {euro + euro + euro, 1, 9, euro + " (1)"},
        {"ab.this-extension-is-long", 0, 10, "ab.this-ex"},  // an extension over half the room is none
        {"abcdefgh.txt", 10, 12, "abcdefg (10)"},
        {".hidden-name", 0, 5, ".hidd"},
    };
    // Besides the exact text, every result is also checked against the limit.
    for (const Case& c : cases) {
        const std::string got = numbered_name(c.name, c.n, c.limit);
        EXPECT_EQ(got, c.numbered) << c.name << " " << c.n << " " << c.limit;
        EXPECT_LE(got.size(), c.limit) << c.name;
    }
}

}  // namespace
}  // namespace zozide::files
