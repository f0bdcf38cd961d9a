// The built-in configuration and the generated context: identity, package
// information, the one window, the content-security policy, the bundle's
// icons, the default window icon, the permissions, the asset provider and the
// page scripts. Built once on the context thread at start-up, then read-only
// on the main thread until the process ends.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/asset_provider.hpp"
#include "shell/permissions.hpp"

namespace zozide::shell {

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;
};

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowConfig {
    std::string label;
    std::string page;  // a path inside the embedded files
    std::string title;
    double width = 0, height = 0;
    double min_width = 0, min_height = 0;
    bool centred = false;
    bool dark = false;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorated = true, visible = true, focused = true, focusable = true;
    bool native_file_drop = true;
};

struct AppConfig {
    Identity identity;
    WindowConfig window;
    std::string csp;
    std::vector<std::string> bundle_icons;
    std::string embedded_folder;  // the folder whose files were embedded
};

// The three page scripts, in injection order. The bridge holds the
// placeholders for the invoke key and the platform's name.
struct PageScripts {
    std::string_view bridge;
    std::string_view dialog;
    std::string_view opener;
};

inline constexpr int default_icon_size = 16;
// 16 x 16 RGBA, rows from the top: constant data of the program.
extern const std::array<unsigned char, default_icon_size * default_icon_size * 4> default_icon_rgba;

extern const std::string_view content_security_policy;
extern const PageScripts page_scripts;
inline constexpr std::string_view bridge_key_placeholder = "@INVOKE_KEY@";
inline constexpr std::string_view bridge_platform_placeholder = "@PLATFORM@";

struct GeneratedContext {
    AppConfig config;
    PackageInfo package;
    std::span<const unsigned char> default_icon;
    PermissionTable permissions;
    std::unique_ptr<AssetProvider> assets;
    PageScripts scripts;
};

// Builds the context around the embedded assets. Fails only for want of
// memory (std::bad_alloc).
GeneratedContext build_context(EmbeddedAssets assets);

// The policy for a served page: `policy` with `hashes` added to its
// script-src directive (a script-src directive is added when it has none).
std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& hashes);

// The application's own origin; a page is own content when its address is
// under it.
inline constexpr std::string_view own_origin = "zozide://localhost";
bool is_own_content(std::string_view address);

// The bridge script with the key and the platform's name written in.
std::string bridge_script_with_key(std::string_view script, std::string_view key, std::string_view platform);

}  // namespace zozide::shell
