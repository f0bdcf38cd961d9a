/*
 * Tests permission checks on four fronts. check_access is run against the built-in table and
 * against small hand-built tables. wildcard_match is tested alone, the link opener's URL scope is
 * checked with scope_admits, and the exact contents of the built-in grant table are pinned. In the
 * cases shown, a call is admitted when an allowed grant for its exact name matches three things:
 * the window or web-view label, whether the content is the app's own, and the content's address.
 * It is refused when a denied grant for that name matches too.
 */
#include "shell/permissions.hpp"

#include <gtest/gtest.h>

namespace zozide::shell {
namespace {

// Each caller is a flag saying whether the content is the app's own, plus the address it was
// loaded from.
const CallerContent own{true, "zozide://localhost/index.html"};
const CallerContent remote{false, "http://127.0.0.1:8080/"};

TEST(CheckAccess, FollowsTheGrant)
{
    const PermissionTable table = builtin_permissions();
    struct Case {
        const char* name;
        const char* window;
        CallerContent content;
        bool admitted;
    };
    const Case cases[] = {
        {"facility:dialog/open", "main", own, true},
        {"facility:opener/open_url", "main", own, true},
        {"facility:opener/reveal_item_in_dir", "main", own, true},
        {"facility:window/title", "main", own, true},
        {"facility:dialog/open", "other", own, false},  // another window label
        {"facility:dialog/open", "Main", own, false},  // labels are case-sensitive
        {"facility:dialog/open", "main", remote, false},  // remote content
        {"facility:window/set_title", "main", own, false},  // not granted
        {"facility:opener/open_path", "main", own, false},
        {"facility:dialog/confirm", "main", own, false},
        {"facility:nothing/at_all", "main", own, false},  // no facility offers it
        {"list_nodes", "main", own, false},  // the eight commands are never granted
        {"list_nodes", "main", remote, false},
        {"facility:dialog/open ", "main", own, false},  // names match byte for byte
    };
    for (const Case& c : cases) {
        // The fourth argument is the web view's label; on admission the result holds the matching
        // grants, here the single built-in one.
        auto grants = check_access(table, c.name, c.window, "main", c.content);
        EXPECT_EQ(grants.has_value(), c.admitted) << c.name << " from " << c.window;
        if (grants) {
            ASSERT_EQ(grants->size(), 1u);
            EXPECT_TRUE((*grants)[0].context.own);
        }
    }
}

TEST(CheckAccess, DeniedWinsAndPatternsAreWildcards)
{
    PermissionTable table;
    // The fields are: content kind with an address pattern, window label patterns, web-view label
    // patterns, and an optional scope key.
    const CommandGrant remote_grant{GrantContext{false, "http://127.0.0.1:*/app/*"}, {"win-*"}, {}, std::nullopt};
    const CommandGrant view_grant{GrantContext{true, {}}, {}, {"view"}, std::nullopt};
    table.allowed["facility:x/a"] = {remote_grant};
    table.allowed["facility:x/b"] = {view_grant};
    table.allowed["facility:x/c"] = {view_grant};
    table.denied["facility:x/c"] = {view_grant};

    // The remote grant needs remote content, an address matching the pattern and a window label
    // matching "win-*". Each of the next three calls breaks exactly one of these.
    EXPECT_TRUE(check_access(table, "facility:x/a", "win-2", "v", {false, "http://127.0.0.1:9/app/page"}));
    EXPECT_FALSE(check_access(table, "facility:x/a", "win-2", "v", {false, "http://127.0.0.2:9/app/page"}));
    EXPECT_FALSE(check_access(table, "facility:x/a", "win-2", "v", {true, "zozide://localhost/"}));
    EXPECT_FALSE(check_access(table, "facility:x/a", "main", "v", {false, "http://127.0.0.1:9/app/page"}));
    // The web view's label admits the call as well as the window's.
    EXPECT_TRUE(check_access(table, "facility:x/b", "any", "view", {true, "zozide://localhost/"}));
    EXPECT_FALSE(check_access(table, "facility:x/b", "any", "view2", {true, "zozide://localhost/"}));
    // x/c is both allowed and denied by the same grant; the denial wins.
    EXPECT_FALSE(check_access(table, "facility:x/c", "any", "view", {true, "zozide://localhost/"}));
}

TEST(Wildcard, MatchesWholeText)
{
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // '*' matches any run of characters, including '/' and none at all. The match must cover the
    // whole text and is case-sensitive. For example, "a*b*c" fails on "aXbYc/" because the text
    // must end in c.
    const Case cases[] = {
        {"main", "main", true},       {"main", "main2", false},   {"main", "mai", false},
        {"*", "", true},              {"*", "a/b/c", true},       {"https://*", "https://a/b", true},
        {"https://*", "http://a", false}, {"a*b*c", "abc", true}, {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYc/", false},   {"*.js", "x.js.map", false}, {"MAIN", "main", false},
    };
    for (const Case& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(LinkOpenerScope, AdmitsTheFourPatternsOnly)
{
    const PermissionTable table = builtin_permissions();
    const Scope& scope = table.global_scopes.at("opener");
    struct Case {
        const char* address;
        bool admitted;
    };
    const Case cases[] = {
        {"https://example.com/a?b", true}, {"http://127.0.0.1:8/", true}, {"mailto:someone@example.com", true},
        {"tel:+41000000", true},           {"ftp://example.com/", false}, {"file:///etc/passwd", false},
        {"HTTPS://example.com/", false},   {"javascript:alert(1)", false}, {"zozide://localhost/", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(scope_admits(scope, c.address), c.admitted) << c.address;

    Scope denying = scope;
    // A matching deny entry overrides the https allow pattern; other https addresses stay
    // admitted.
    denying.deny.push_back(ScopeValue{{"url", "https://blocked.example/*"}});
    EXPECT_FALSE(scope_admits(denying, "https://blocked.example/x"));
    EXPECT_TRUE(scope_admits(denying, "https://open.example/x"));
}

TEST(PermissionTableData, TheOneGrant)
{
    const PermissionTable table = builtin_permissions();
    const std::pair<const char*, std::size_t> per_facility[] = {
        {"application", 8}, {"events", 4}, {"images", 5},   {"menus", 22},  {"paths", 8},  {"resources", 1},
        {"tray", 12},       {"webview", 4}, {"window", 28}, {"dialog", 3}, {"opener", 2},
    };
    std::size_t total = 0;
    for (const auto& [facility, expected] : per_facility) {
        std::size_t found = 0;
        for (const auto& [name, grants] : table.allowed) {
            // Counts names that start with the facility's command prefix; the table size must
            // equal the sum, so no name is missed or counted twice.
            if (name.starts_with(facility_command_name(facility, ""))) ++found;
        }
        EXPECT_EQ(found, expected) << facility;
        total += found;
    }
    EXPECT_EQ(table.allowed.size(), total);
    EXPECT_EQ(total, 97u);
    // Every built-in grant is the same: own content only, window label "main", no web-view
    // patterns and no scope key.
    for (const auto& [name, grants] : table.allowed) {
        ASSERT_EQ(grants.size(), 1u) << name;
        const CommandGrant& grant = grants[0];
        EXPECT_TRUE(grant.context.own);
        EXPECT_EQ(grant.window_patterns, std::vector<std::string>{"main"});
        EXPECT_TRUE(grant.webview_patterns.empty());
        EXPECT_FALSE(grant.scope_key.has_value());
    }
    EXPECT_TRUE(table.denied.empty());
    EXPECT_TRUE(table.command_scopes.empty());
    EXPECT_FALSE(table.test_own_commands);
    ASSERT_EQ(table.global_scopes.size(), 1u);
    const Scope& opener = table.global_scopes.at("opener");
    EXPECT_EQ(ScopeValue(opener.allow), ScopeValue::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},)"
                                                          R"({"url":"http://*"},{"url":"https://*"}])"));
    EXPECT_TRUE(opener.deny.empty());
    EXPECT_EQ(acl_refusal("facility:window/set_title"), "Command facility:window/set_title not allowed by ACL");
}

}  // namespace
}  // namespace zozide::shell
