/*
 * Builds the application's fixed context and provides three text helpers used when pages are
 * served and loaded. policy_with_hashes splices script hashes into the content-security policy,
 * is_own_content recognises addresses under the own origin, and bridge_script_with_key writes the
 * invoke key and the platform's name into the bridge script. build_context must run before any
 * field of the context is read. The helpers depend only on their arguments and the constants in
 * the header.
 */
#include "shell/config.hpp"

namespace zozide::shell {

// The base policy's script-src admits only 'self', so inline page scripts run only after
// policy_with_hashes appends their hashes to it.
const std::string_view content_security_policy =
    "default-src 'self'; connect-src 'self' ws://127.0.0.1:* ws://localhost:*; img-src 'self' data: blob:; "
    "style-src 'self' 'unsafe-inline'; script-src 'self'; font-src 'self'";

GeneratedContext build_context(EmbeddedAssets assets)
{
    GeneratedContext context;
    context.config.identity = {"ZOLT Zozide", "0.1.0", "co.zoltapp.bridge"};

    WindowConfig& window = context.config.window;
    window.label = "main";
    window.page = "index.html";
    window.title = "ZOLT Zozide";
    window.width = 1280;
    window.height = 820;
    window.min_width = 900;
    window.min_height = 600;
    window.centred = true;
    window.dark = true;

    context.config.csp = std::string(content_security_policy);
    context.config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                   "icons/icon.icns", "icons/icon.ico"};
    context.config.embedded_folder = "../ui";

    context.package = PackageInfo{
        "ZOLT Zozide",
        SemVer{0, 1, 0},
        "ZOLT / Ombrel Software Solutions",
        "ZOLT Zozide \u2014 secure remote desktop + control for your ZOLT Pleron OS devices",
        "zoltbridge",
    };
    context.default_icon = default_icon_rgba;
    context.permissions = builtin_permissions();
    // The provider receives the embedded table by value and is owned through the unique pointer,
    // which makes GeneratedContext movable but not copyable.
    context.assets = std::make_unique<AssetProvider>(assets);
    context.scripts = page_scripts;
    return context;
}

std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& hashes)
{
    // Each hash is preceded by a space, so {"'sha256-a'", "'sha256-b'"} becomes " 'sha256-a'
    // 'sha256-b'", ready to follow a directive's last source.
    std::string extra;
    for (const auto& hash : hashes) extra += " " + hash;
    std::string out;
    bool found = false;
    std::size_t start = 0;
    // Walks the policy one ';'-separated directive at a time and copies each one unchanged; a ';'
    // is written back only where the input had one.
    while (start < policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view directive = policy.substr(start, end - start);
        out += directive;
        const std::size_t first = directive.find_first_not_of(' ');
        // A directive matches only when its first word is exactly script-src: leading spaces are
        // skipped, and the name must be followed by a space or the end, so "script-src-elem
        // 'self'" is left alone. Every matching directive receives the hashes.
        if (first != std::string_view::npos && directive.substr(first).starts_with("script-src") &&
            (directive.size() == first + 10 || directive[first + 10] == ' ')) {
            out += extra;
            found = true;
        }
        if (end < policy.size()) out += ';';
        start = end + 1;
    }
    // With no script-src directive, one is appended with 'self' plus the hashes; an empty policy
    // yields "script-src 'self' ..." with no leading separator.
    if (!found) out += (out.empty() ? "script-src 'self'" : "; script-src 'self'") + extra;
    return out;
}

bool is_own_content(std::string_view address)
{
    if (!address.starts_with(own_origin)) return false;
    const std::string_view rest = address.substr(own_origin.size());
    return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::string bridge_script_with_key(std::string_view script, std::string_view key, std::string_view platform)
{
    std::string out(script);
    // Only the first occurrence of each placeholder is replaced, key before platform; when a
    // placeholder is absent, the script keeps its text for that pair.
    for (auto [placeholder, value] : {std::pair{bridge_key_placeholder, key}, {bridge_platform_placeholder, platform}}) {
        const auto at = out.find(placeholder);
        if (at != std::string::npos) out.replace(at, placeholder.size(), value);
    }
    return out;
}

}  // namespace zozide::shell
