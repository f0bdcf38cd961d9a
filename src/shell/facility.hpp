// Facility: a named group of facility commands ("facility:{name}/{command}")
// that the page reaches through the script bridge, with the page script it
// brings. Facilities run on the GTK main thread; a command may answer later
// (after a dialog closes), but always through the request's Responder.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_call.hpp"
#include "shell/config.hpp"

namespace zozide::shell {

struct FacilityRequest {
    std::string name;  // the full name as the page sent it
    std::string command;  // the part after "facility:{facility}/"
    nlohmann::json args;  // the JSON arguments (an object unless the page sent otherwise)
    std::vector<CommandGrant> grants;  // the grants that admitted the call
    const GeneratedContext* context = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* webview = nullptr;
    Responder responder;
};

class Facility {
public:
    virtual ~Facility() = default;
    virtual std::string_view name() const = 0;
    virtual std::string_view page_script() const = 0;
    // Handles the command and answers it (now or later); false, with the
    // request's responder untouched, when the facility has no such command.
    virtual bool handle(FacilityRequest& request) = 0;
};

// The text for a granted facility command that this shell does not provide.
std::string not_provided(std::string_view name);

// A string member of the arguments, or nothing when absent, null or not a string.
std::optional<std::string> string_arg(const nlohmann::json& args, const char* key);
bool bool_arg(const nlohmann::json& args, const char* key, bool fallback);

}  // namespace zozide::shell
