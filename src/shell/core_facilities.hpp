// The shell's own facilities (application, events, images, menus, paths,
// resources, tray, webview, window): their names are reserved, and the
// commands that GTK gives cheaply are answered here. Main thread.
#pragma once

#include <string_view>

#include "shell/facility.hpp"

namespace zozide::shell {

bool is_core_facility(std::string_view name);

// Answers the request; false when the shell does not provide the command.
bool handle_core_facility(std::string_view facility, FacilityRequest& request);

}  // namespace zozide::shell
