// The embedded interface files as the build embeds them: a table sorted by
// key (the file's absolute path under the interface's root, "/" first), each
// file's bytes stored as one brotli stream, the 'sha256-...' hashes of every
// script as served (ordered by path), and each page's inline-script hashes.
// Constant data of the program; read-only, any thread.
#pragma once

#include <span>
#include <string_view>

namespace zozide::shell {

struct AssetEntry {
    std::string_view key;
    std::span<const unsigned char> stored;  // one brotli stream
};

struct PageHashes {
    std::string_view page;
    std::span<const std::string_view> hashes;
};

struct EmbeddedAssets {
    std::span<const AssetEntry> table;  // sorted by key, byte order
    std::span<const std::string_view> script_hashes;  // ordered by path
    std::span<const PageHashes> page_hashes;
};

// The table that the build generated from the interface folder and noVNC.
EmbeddedAssets embedded_assets();

}  // namespace zozide::shell
