// The application shell over GTK 3 and WebKitGTK: the builder (invoke key,
// facilities, command handler), and the built application with its one
// window, the zozide://localhost scheme served from the asset provider, and
// the script bridge. Everything here runs on the GTK main thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/command_call.hpp"
#include "core/expected.hpp"
#include "shell/config.hpp"
#include "shell/facility.hpp"

namespace zozide::shell {

using CommandHandler = std::function<bool(CommandCall)>;

struct ShellOptions {
    // Lets WebKitWebDriver drive the window (the test executable only).
    bool automation = false;
};

class Application {
public:
    virtual ~Application() = default;
    // Shows the window and runs the GTK loop until the window is closed,
    // then ends the process with status 0.
    [[noreturn]] virtual void run() = 0;
};

class ShellBuilder {
public:
    // Draws this run's invoke key: 16 random bytes as 20 Z85 characters.
    explicit ShellBuilder(ShellOptions options = {});

    // Adds a facility, replacing one of the same name. A reserved name (the
    // shell's own facilities) is a programming error and ends the process.
    void add_facility(std::unique_ptr<Facility> facility);
    // The handler of every call that is not a facility command; the default
    // answers no to every call.
    void set_command_handler(CommandHandler handler);

    // Opens the display and builds the window; fails with a description when
    // GTK cannot start (no display).
    Expected<std::unique_ptr<Application>> build(GeneratedContext context) &&;

    const std::string& invoke_key() const { return key_; }

private:
    ShellOptions options_;
    std::string key_;
    std::map<std::string, std::unique_ptr<Facility>, std::less<>> facilities_;
    std::vector<std::string> facility_order_;
    CommandHandler handler_ = [](CommandCall) { return false; };
};

}  // namespace zozide::shell
