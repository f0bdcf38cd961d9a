/*
 * Serves embedded interface files to the shell. Lookups binary-search a key-sorted table and
 * decompress the stored brotli stream. Request paths are first turned into keys by request_key,
 * then resolve_request tries fallback names. content_type_for picks a type from the extension or,
 * failing that, from the leading bytes.
 */
#include "shell/asset_provider.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/hex.hpp"

namespace zozide::shell {

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> stored)
{
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 16384> chunk;
    const uint8_t* next_in = stored.data();
    std::size_t avail_in = stored.size();
    // Every round appends what the decoder produced into the 16 KiB chunk; the loop goes on only
    // while the decoder asks for more output room.
    for (;;) {
        uint8_t* next_out = chunk.data();
        std::size_t avail_out = chunk.size();
        BrotliDecoderResult result =
            BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.insert(out.end(), chunk.data(), next_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes after the end of the stream make it no valid stream either.
            if (avail_in != 0) return std::nullopt;
            return out;
        }
        // All input is handed over at once, so needing more input means the stream is cut short.
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;  // error or truncated
    }
}

std::optional<std::vector<std::uint8_t>> AssetProvider::get(std::string_view key) const
{
    // lower_bound requires the table sorted by key in ascending order; a missing key stops at the
    // next larger one, which the equality test rejects.
    auto it = std::lower_bound(assets_.table.begin(), assets_.table.end(), key,
                               [](const AssetEntry& entry, std::string_view k) { return entry.key < k; });
    if (it == assets_.table.end() || it->key != key) return std::nullopt;
    return brotli_decompress(it->stored);
}

void AssetProvider::iterate(
    const std::function<void(std::string_view key, std::span<const unsigned char> stored)>& visit) const
{
    for (const AssetEntry& entry : assets_.table) visit(entry.key, entry.stored);
}

std::vector<std::string> AssetProvider::policy_hashes(std::string_view page) const
{
    // Shared script hashes come first, then those of each table entry whose page matches.
    std::vector<std::string> hashes(assets_.script_hashes.begin(), assets_.script_hashes.end());
    for (const PageHashes& entry : assets_.page_hashes) {
        if (entry.page == page) hashes.insert(hashes.end(), entry.hashes.begin(), entry.hashes.end());
    }
    return hashes;
}

namespace {

std::string percent_decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a percent sign followed by two hex digits is decoded; "%4" at the end or "%zz" is
        // kept as written.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_digit_value(text[i + 1]), lo = hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

std::string request_key(std::string_view path)
{
    std::string key;
    std::size_t start = 0;
    // Testing start <= size lets the text after the last slash count as a component; empty pieces
    // from doubled or trailing slashes add nothing, so "/a//b%20c/" gives "/a/b c".
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) key += "/" + percent_decode(path.substr(start, end - start));
        start = end + 1;
    }
    return key;
}

std::optional<ServedFile> resolve_request(const AssetProvider& provider, std::string_view path)
{
    const std::string key = request_key(path);
    // For "/docs" the tries are "/docs", "/docs.html", "/docs/index.html" and then "/index.html",
    // so any unknown path falls back to the index page when it exists.
    for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        if (auto bytes = provider.get(candidate)) return ServedFile{candidate, std::move(*bytes)};
    }
    return std::nullopt;
}

std::string content_type_for(std::string_view key, std::span<const std::uint8_t> bytes)
{
    static constexpr std::pair<std::string_view, std::string_view> by_extension[] = {
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain"},
        {".md", "text/markdown"},
    };
    // With no slash rfind gives npos, and npos plus one wraps to zero, so the whole key is the
    // name.
    const std::string_view name = key.substr(key.rfind('/') + 1);
    // Extensions are matched in table order and case-sensitively, so "logo.PNG" falls through to
    // the byte checks.
    for (const auto& [extension, type] : by_extension) {
        if (ends_with(name, extension)) return std::string(type);
    }
    auto starts = [&](std::string_view magic) {
        return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin(),
                                                          [](char m, std::uint8_t b) { return m == char(b); });
    };
    if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts("GIF8")) return "image/gif";
    if (starts("\xff\xd8\xff")) return "image/jpeg";
    if (starts("<!DOCTYPE html") || starts("<!doctype html") || starts("<html")) return "text/html";
    // Only the first 512 bytes are checked: any zero byte among them marks the file binary, and
    // empty content counts as text.
    const bool text = std::none_of(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 512),
                                   [](std::uint8_t b) { return b == 0; });
    return text ? "text/plain" : "application/octet-stream";
}

}  // namespace zozide::shell
