/*
 * Checks page calls against the permission data. facility_command_name builds the "facility:"
 * names used both as table keys and by the page, and wildcard_match compares patterns with labels
 * and addresses. check_access finds a command's grants and keeps those whose content rule and
 * window or webview patterns match the caller; scope_admits tests an address against a scope's
 * deny patterns, then its allow patterns. builtin_permissions grants every command listed by
 * granted_facility_commands and adds the opener's address scope.
 */
#include "shell/permissions.hpp"

namespace zozide::shell {

// ("opener", "open_url") gives "facility:opener/open_url".
std::string facility_command_name(std::string_view facility, std::string_view command)
{
    std::string name(facility_prefix);
    name += facility;
    name += '/';
    name += command;
    return name;
}

// Trace of "a*c" against "abbc": a matches; * records star=1 and resume=1; c fails on b twice, and
// each failure lets the star take one more b; c then matches c, and the pattern is used up, so the
// result is true. An empty pattern matches only empty text; "*" matches any text, the empty one
// included.
bool wildcard_match(std::string_view pattern, std::string_view text)
{
    // Greedy matching with backtracking to the last "*": linear in practice.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // At first the star matches nothing; resume remembers where its match ends in the
            // text.
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // After a mismatch, the last star takes one more text character, and the pattern
            // resumes just after that star.
            p = star + 1;
            t = ++resume;
        } else {
            // A mismatch with no earlier star to fall back on.
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars match nothing: "ab*" against "ab" skips the star and ends at the pattern's
    // end, so it matches.
    return p == pattern.size();
}

namespace {

// A plain string is the pattern, and so is an object's string "url" member; any other value
// matches nothing, so in a deny list it denies nothing and in an allow list it allows nothing.
bool pattern_matches(const ScopeValue& value, std::string_view address)
{
    if (value.is_string()) return wildcard_match(value.get_ref<const std::string&>(), address);
    if (value.is_object() && value.contains("url") && value["url"].is_string()) {
        return wildcard_match(value["url"].get_ref<const std::string&>(), address);
    }
    return false;
}

}  // namespace

// Deny patterns are tried first, so an address matching both lists is refused; an empty allow list
// refuses every address.
bool scope_admits(const Scope& scope, std::string_view address)
{
    for (const auto& deny : scope.deny) {
        if (pattern_matches(deny, address)) return false;
    }
    for (const auto& allow : scope.allow) {
        if (pattern_matches(allow, address)) return true;
    }
    return false;
}

std::string acl_refusal(std::string_view name)
{
    return "Command " + std::string(name) + " not allowed by ACL";
}

std::optional<std::vector<CommandGrant>> check_access(const PermissionTable& table, std::string_view name,
                                                      std::string_view window_label,
                                                      std::string_view webview_label,
                                                      const CallerContent& content)
{
    const std::string key(name);
    // A name in denied is refused whatever grants allowed holds, and a name missing from allowed
    // is refused too.
    if (table.denied.contains(key)) return std::nullopt;
    auto entry = table.allowed.find(key);
    if (entry == table.allowed.end()) return std::nullopt;

    auto any_match = [](const std::vector<std::string>& patterns, std::string_view label) {
        for (const auto& pattern : patterns) {
            if (wildcard_match(pattern, label)) return true;
        }
        return false;
    };
    std::vector<CommandGrant> kept;
    for (const CommandGrant& grant : entry->second) {
        // An own grant admits only own content; a remote grant admits only remote content whose
        // address matches remote_pattern, so neither kind ever admits the other.
        const bool context_ok = grant.context.own ? content.own
                                                  : !content.own &&
                                                        wildcard_match(grant.context.remote_pattern, content.address);
        if (!context_ok) continue;
        // Either list can admit the grant; a grant with both lists empty is never kept.
        if (any_match(grant.webview_patterns, webview_label) || any_match(grant.window_patterns, window_label)) {
            kept.push_back(grant);
        }
    }
    if (kept.empty()) return std::nullopt;
    // Only the matching grants are returned, so the caller sees which grants, with their scope
    // keys, admitted the call.
    return kept;
}

const std::vector<FacilityCommands>& granted_facility_commands()
{
    // Built on the first call and kept for the rest of the program.
    static const std::vector<FacilityCommands> granted = {
        {"application",
         {"name", "version", "identifier", "bundle_type", "shell_version", "supports_multiple_windows",
          "register_listener", "remove_listener"}},
        {"events", {"listen", "unlisten", "emit", "emit_to"}},
        {"images", {"from_rgba", "from_bytes", "from_path", "rgba", "size"}},
        {"menus",
         {"new", "create_default", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
          "set_as_app_menu", "set_as_window_menu", "set_as_app_windows_menu", "set_as_app_help_menu", "text",
          "set_text", "is_enabled", "set_enabled", "is_checked", "set_checked", "set_accelerator", "set_icon"}},
        {"paths",
         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
        {"resources", {"close"}},
        {"tray",
         {"new", "get", "remove", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
          "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
          "set_show_menu_on_left_click"}},
        {"webview", {"list", "position", "size", "toggle_devtools"}},
        {"window",
         {"list", "title", "theme", "scale_factor", "inner_position", "outer_position", "inner_size",
          "outer_size", "current_monitor", "primary_monitor", "available_monitors", "monitor_from_point",
          "cursor_position", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
          "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
          "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"}},
        {"dialog", {"message", "open", "save"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
    };
    return granted;
}

PermissionTable builtin_permissions()
{
    PermissionTable table;
    // The single grant: own content only, the window pattern "main" with no wildcard, no webview
    // patterns and no scope key, so only a window labelled exactly "main" passes.
    const CommandGrant grant{GrantContext{true, {}}, {"main"}, {}, std::nullopt};
    for (const auto& [facility, commands] : granted_facility_commands()) {
        // Each name gets a one-grant list; the assignment means a name listed twice would just be
        // granted again.
        for (std::string_view command : commands) table.allowed[facility_command_name(facility, command)] = {grant};
    }
    Scope opener;
    for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
        opener.allow.push_back(ScopeValue{{"url", pattern}});
    }
    // Keyed by the facility name "opener", the same name the link opener reports.
    table.global_scopes.emplace("opener", std::move(opener));
    return table;
}

}  // namespace zozide::shell
