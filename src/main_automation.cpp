// The test-only entry: the application with WebKit automation allowed, so
// that WebKitWebDriver (which starts it with --automation) can drive its one
// window. Never shipped.
#include "shell/run.hpp"

int main()
{
    zozide::shell::run(zozide::shell::ShellOptions{.automation = true});
}
