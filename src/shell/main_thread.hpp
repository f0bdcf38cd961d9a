// post_to_main: the one way from any thread onto the GTK main thread, where
// every GTK and WebKit call is made. Runs the function at once when called on
// the thread that owns the default GLib main context (the running GTK loop),
// and otherwise queues it onto that loop.
#pragma once

#include <functional>

namespace zozide::shell {

void post_to_main(std::function<void()> function);

}  // namespace zozide::shell
