// AssetProvider: the shell's read access to the embedded interface files.
// Keeps no state beyond the constant table, so any thread may read at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/asset_table.hpp"

namespace zozide::shell {

class AssetProvider {
public:
    explicit AssetProvider(EmbeddedAssets assets) : assets_(assets) {}

    // The file of exactly this key (case-sensitive, no normalisation),
    // decompressed into a new buffer; nothing when the key is absent or its
    // stream does not decompress.
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

    // Every entry as key and stored bytes, in table order.
    void iterate(const std::function<void(std::string_view key, std::span<const unsigned char> stored)>& visit) const;

    // The script hashes, followed by the page's own inline-script hashes when
    // the table has the page.
    std::vector<std::string> policy_hashes(std::string_view page) const;

private:
    EmbeddedAssets assets_;
};

// Decompresses one brotli stream; nothing when it is broken or incomplete.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> stored);

// The key that a request path under the application's origin maps to: its
// percent-decoded components, empty ones dropped, each after a "/"; the root
// is the empty key.
std::string request_key(std::string_view path);

// The file a request path is served: the key, then the key with ".html",
// then with "/index.html", then "/index.html" itself. Gives the key found
// with the bytes.
struct ServedFile {
    std::string key;
    std::vector<std::uint8_t> bytes;
};
std::optional<ServedFile> resolve_request(const AssetProvider& provider, std::string_view path);

// The content type of a served file: from its extension, else from its first
// bytes. Scripts are text/javascript, since the page loads them as modules.
std::string content_type_for(std::string_view key, std::span<const std::uint8_t> bytes);

}  // namespace zozide::shell
