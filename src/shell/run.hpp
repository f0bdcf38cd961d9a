// run: the application's entry routine, called once on the main thread. Puts
// the TLS provider in place, assembles the shell (invoke key, link opener,
// dialog facility, dispatch_command), builds the generated context on a
// thread of its own with an 8 MiB stack, builds the window and runs the GTK
// loop. Never returns: closing the window ends the process with status 0;
// a start-up failure writes its report to standard error and ends it with 101.
#pragma once

#include "shell/shell.hpp"

namespace zozide::shell {

[[noreturn]] void run(ShellOptions options = {});

}  // namespace zozide::shell
