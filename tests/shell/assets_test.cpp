/*
 * Checks the embedded web assets against their source files and against AssetProvider's lookup
 * rules. The first three tests read the real build inputs under ZOZIDE_SOURCE_DIR. They map each
 * asset key back to its file and compare the bytes, the script hashes and how requests resolve.
 * The later tests build a small table of Brotli-compressed entries by hand. It exercises the
 * extension and index fallbacks, broken streams and content-type choice. Requests go through
 * resolve_request, which falls back to a page, while provider.get is an exact key lookup.
 */
#include "shell/asset_provider.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace zozide::shell {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened leaves the stream failed and yields an empty vector, so a wrong
// key-to-path mapping shows up as a byte mismatch rather than an exception.
Bytes read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where the build took a key's file from.
fs::path source_of(std::string_view key)
{
    const fs::path root = ZOZIDE_SOURCE_DIR;
    const fs::path novnc = root / "node_modules/@novnc/novnc";
    // The substr offsets are the prefix lengths. "/novnc/core/" is 12 characters and
    // "/novnc/vendor/pako/" is 19, so "/novnc/core/rfb.js" maps to .../novnc/core/rfb.js. Every
    // other key only loses its leading slash, so "/main.js" maps to ui/main.js.
    if (key.starts_with("/novnc/core/")) return novnc / "core" / key.substr(12);
    if (key.starts_with("/novnc/vendor/pako/")) return novnc / "vendor/pako" / key.substr(19);
    return root / "ui" / key.substr(1);
}

std::string sha256_source(const Bytes& data)
{
    // A 32-byte SHA-256 digest Base64-encodes to 44 characters (11 groups of 4), and
    // EVP_EncodeBlock adds a terminating NUL, hence 45 bytes. With the "'sha256-" prefix and the
    // closing quote the result is 53 characters.
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    unsigned char text[45];
    EVP_EncodeBlock(text, digest, 32);
    return "'sha256-" + std::string(reinterpret_cast<char*>(text)) + "'";
}

std::string as_text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(EmbeddedAssets, EveryFileRoundTripsToItsBytes)
{
    const AssetProvider provider(embedded_assets());
    std::vector<std::string> keys;
    provider.iterate([&](std::string_view key, std::span<const unsigned char>) { keys.emplace_back(key); });
    // Sorted order is required because the binary_search checks below look keys up in this vector.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    for (const auto& key : keys) {
        auto bytes = provider.get(key);
        ASSERT_TRUE(bytes) << key;
        EXPECT_EQ(*bytes, read_file(source_of(key))) << key;
    }

    // Every file of the two noVNC folders and of ui/ is there.
    std::size_t novnc = 0;
    // The folder walk catches a file that exists in the source tree but was never embedded; the
    // loop above only catches embedded keys whose bytes differ.
    for (const char* folder : {"core", "vendor/pako"}) {
        const fs::path root = fs::path(ZOZIDE_SOURCE_DIR) / "node_modules/@novnc/novnc" / folder;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            ++novnc;
            // generic_string gives forward slashes, so a file core/util/x.js under the noVNC root
            // becomes the key "/novnc/core/util/x.js".
            const std::string key = "/novnc/" + std::string(folder) + "/" + fs::relative(entry, root).generic_string();
            EXPECT_TRUE(std::binary_search(keys.begin(), keys.end(), key)) << key;
        }
    }
    // Pins the number of files found in the two folders, so any change in their contents is
    // noticed here.
    EXPECT_EQ(novnc, 56u);
    // The folder walk does not cover ui/, so the page and main.js are checked by name here, along
    // with two non-script pako files.
    for (const char* key : {"/index.html", "/main.js", "/novnc/core/rfb.js", "/novnc/vendor/pako/LICENSE",
                            "/novnc/vendor/pako/README.md"}) {
        EXPECT_TRUE(std::binary_search(keys.begin(), keys.end(), key)) << key;
    }
}

TEST(EmbeddedAssets, ScriptHashesAreThoseOfTheServedScripts)
{
    const EmbeddedAssets assets = embedded_assets();
    const AssetProvider provider(assets);
    std::vector<std::string> expected;
    provider.iterate([&](std::string_view key, std::span<const unsigned char>) {
        // iterate visits keys in sorted order, so the expected hashes follow key order; "/main.js"
        // sorts before every "/novnc/" key because 'm' precedes 'n'.
        if (key.ends_with(".js")) expected.push_back(sha256_source(*provider.get(key)));
    });
    const std::vector<std::string> hashes(assets.script_hashes.begin(), assets.script_hashes.end());
    EXPECT_EQ(hashes, expected);
    ASSERT_FALSE(hashes.empty());
    EXPECT_EQ(hashes.front(), sha256_source(read_file(source_of("/main.js"))));
    // 8 characters of "'sha256-", 44 of Base64 and 1 closing quote give 53.
    EXPECT_EQ(hashes.front().size(), 53u);
    // The page has no inline script: its policy hashes are the script hashes.
    EXPECT_EQ(provider.policy_hashes("/index.html"), hashes);
    // A page that does not exist gets the same list, so the policy hashes here do not depend on
    // the page being present.
    EXPECT_EQ(provider.policy_hashes("/no-such-page.html"), hashes);
}

TEST(EmbeddedAssets, RequestsFallBackToThePage)
{
    const AssetProvider provider(embedded_assets());
    const Bytes page = read_file(source_of("/index.html"));
    struct Case {
        const char* path;
        const char* served;
    };
    // Empty, root, wrongly cased and unknown paths all get the page. "%2E" is decoded to '.', and
    // doubled slashes collapse. A path with ".." segments gets the page rather than the file those
    // segments would reach.
    const Case cases[] = {
        {"/index.html", "/index.html"},
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/INDEX.HTML", "/index.html"},
        {"/no/such/file.js", "/index.html"},
        {"/main.js", "/main.js"},
        {"/main%2Ejs", "/main.js"},
        {"//novnc//core/rfb.js", "/novnc/core/rfb.js"},
        {"/novnc/core/../../main.js", "/index.html"},
    };
    for (const Case& c : cases) {
        auto file = resolve_request(provider, c.path);
        ASSERT_TRUE(file) << c.path;
        EXPECT_EQ(file->key, c.served) << c.path;
        EXPECT_EQ(file->bytes, read_file(source_of(c.served))) << c.path;
    }
    // get does no folding or fallback: the key must match exactly, including case and the leading
    // slash.
    EXPECT_FALSE(provider.get("/INDEX.HTML"));
    EXPECT_FALSE(provider.get("index.html"));
}

std::vector<unsigned char> compress(std::string_view text)
{
    // size goes in as the buffer's capacity and comes back as the encoded length, which the resize
    // then trims to.
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                          reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

TEST(AssetProvider, FallbackOrderAndBrokenStreams)
{
    const auto page = compress("<!DOCTYPE html>page");
    const auto about = compress("about");
    const auto docs = compress("docs");
    // 5003 bytes of input; cutting its stream at half leaves a prefix that ends mid-stream.
    const auto whole = compress(std::string(5000, 'x') + "end");
    const std::vector<unsigned char> truncated(whole.begin(), whole.begin() + whole.size() / 2);
    // A complete stream followed by one extra zero byte, which get must reject.
    std::vector<unsigned char> trailing = about;
    trailing.push_back(0);
    const std::vector<unsigned char> garbage{0xff, 0x00, 0x13, 0x37};
    const AssetEntry table[] = {
        {"/about.html", about},       {"/broken", garbage},    {"/docs/index.html", docs},
        {"/index.html", page},        {"/trailing", trailing}, {"/truncated", truncated},
    };
    const AssetProvider provider(EmbeddedAssets{table, {}, {}});

    // All three undecodable entries read as absent through get, rather than as partial data.
    EXPECT_FALSE(provider.get("/broken"));
    EXPECT_FALSE(provider.get("/truncated"));
    EXPECT_FALSE(provider.get("/trailing"));
    struct Case {
        const char* path;
        const char* served;
    };
    // "/about" gains ".html", and "/docs" or "/docs/" gains "/index.html". A key that cannot be
    // decoded falls through to the page. A path below a file ("/about.html/x") is not served as
    // that file.
    const Case cases[] = {
        {"/about", "/about.html"}, {"/docs", "/docs/index.html"}, {"/docs/", "/docs/index.html"},
        {"/broken", "/index.html"}, {"/about.html/x", "/index.html"},
    };
    for (const Case& c : cases) {
        auto file = resolve_request(provider, c.path);
        ASSERT_TRUE(file) << c.path;
        EXPECT_EQ(file->key, c.served) << c.path;
    }
    // The bytes served are the decompressed text, not the stored stream.
    EXPECT_EQ(as_text(resolve_request(provider, "/about")->bytes), "about");
}

TEST(AssetProvider, ContentTypes)
{
    const Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0};
    const Bytes text{'a', 'b'};
    const Bytes binary{1, 0, 2};
    struct Case {
        const char* key;
        const Bytes& bytes;
        const char* type;
    };
    const Case cases[] = {
        {"/index.html", text, "text/html"},    {"/main.js", text, "text/javascript"},
        {"/x/y.mjs", text, "text/javascript"}, {"/styles.css", text, "text/css"},
        {"/a.svg", text, "image/svg+xml"},     {"/novnc/vendor/pako/LICENSE", text, "text/plain"},
        {"/picture", png, "image/png"},        {"/blob", binary, "application/octet-stream"},
        {"/dir.js/file", text, "text/plain"},
    };
    // The extension decides first: "/dir.js/file" is text/plain, so only the last segment counts.
    // Without an extension, the PNG signature wins even though those bytes contain a 0. A 0 byte
    // otherwise makes the data application/octet-stream.
    for (const Case& c : cases) EXPECT_EQ(content_type_for(c.key, c.bytes), c.type) << c.key;
}

}  // namespace
}  // namespace zozide::shell
