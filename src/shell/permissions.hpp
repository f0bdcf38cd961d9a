// The interface's permissions: which facility commands the page may call, as
// data (PermissionTable, CommandGrant, scopes), and check_access, the test of
// one call against the table. Built once on the context thread at start-up;
// read-only afterwards, from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zozide::shell {

// null, boolean, number, text, list or object (objects keep their keys in
// order): exactly the JSON value kinds.
using ScopeValue = nlohmann::json;

struct Scope {
    std::vector<ScopeValue> allow;
    std::vector<ScopeValue> deny;
};

// The content a grant admits: the application's own pages, or remote pages
// whose address matches `remote_pattern`.
struct GrantContext {
    bool own = true;
    std::string remote_pattern;
};

struct CommandGrant {
    GrantContext context;
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    std::optional<std::uint64_t> scope_key;
};

struct PermissionTable {
    std::map<std::string, std::vector<CommandGrant>> allowed;
    std::map<std::string, std::vector<CommandGrant>> denied;
    std::map<std::uint64_t, Scope> command_scopes;
    std::map<std::string, Scope> global_scopes;  // by facility name
    bool test_own_commands = false;
};

// The calling page: own content (under the application's own origin) or a
// remote page with its address.
struct CallerContent {
    bool own = false;
    std::string address;
};

// A facility command's full name as the page spells it.
std::string facility_command_name(std::string_view facility, std::string_view command);
inline constexpr std::string_view facility_prefix = "facility:";

// Matches `text` whole against `pattern`, case-sensitively; "*" stands for
// any run of characters ("/" included).
bool wildcard_match(std::string_view pattern, std::string_view text);

// The grants that admit the call, or nothing when it is refused.
std::optional<std::vector<CommandGrant>> check_access(const PermissionTable& table, std::string_view name,
                                                      std::string_view window_label,
                                                      std::string_view webview_label,
                                                      const CallerContent& content);

// Whether an address scope admits the address: no deny pattern matches it
// and an allow pattern does (each pattern an object whose "url" member holds
// it, or a plain text).
bool scope_admits(const Scope& scope, std::string_view address);

// "Command {name} not allowed by ACL".
std::string acl_refusal(std::string_view name);

// The application's one grant: every default facility command, for own
// content in the window "main"; the link opener's address scope.
PermissionTable builtin_permissions();

// The granted facility commands, facility by facility, as the table lists them.
struct FacilityCommands {
    std::string_view facility;
    std::vector<std::string_view> commands;
};
const std::vector<FacilityCommands>& granted_facility_commands();

}  // namespace zozide::shell
