// dispatch_command: the one entry of the back end. Called by the shell on the
// GTK main thread for every call that is not a facility command. Answers
// list_nodes and forget inline; starts each task command as a detached
// coroutine on the shared task pool; returns false for any other name, with
// the call released unanswered (the shell then answers "Command {name} not
// found"). Never waits on the network.
#pragma once

#include "core/command_call.hpp"

namespace zozide::commands {

bool dispatch_command(CommandCall call);

}  // namespace zozide::commands
