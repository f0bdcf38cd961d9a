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

}  // namespace
}  // namespace zozide::files
