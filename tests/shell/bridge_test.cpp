/*
 * Tests three shell behaviours: the invoke key each ShellBuilder makes, the refusal of reserved
 * facility names, and post_to_main. For post_to_main it checks that a call made on the GLib
 * default main loop's thread runs at once, while a call from another thread is queued onto that
 * loop.
 */
#include <glib.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "shell/main_thread.hpp"
#include "shell/shell.hpp"

namespace zozide::shell {
namespace {

TEST(InvokeKey, FreshZ85KeyForEveryShell)
{
    const ShellBuilder first, second;
    constexpr std::string_view alphabet =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    for (const std::string& key : {first.invoke_key(), second.invoke_key()}) {
        // Z85 turns each 4 bytes into 5 characters, so 20 characters carry 16 bytes.
        EXPECT_EQ(key.size(), 20u);
        EXPECT_TRUE(std::all_of(key.begin(), key.end(), [&](char c) { return alphabet.find(c) != alphabet.npos; }))
            << key;
        // The key goes into a single-quoted script text unescaped.
        EXPECT_EQ(key.find_first_of("'\\"), std::string::npos);
    }
    EXPECT_NE(first.invoke_key(), second.invoke_key());
}

// A facility with nothing but a name; it declines every request, which is enough to test
// registration.
class NamedFacility final : public Facility {
public:
    explicit NamedFacility(std::string name) : name_(std::move(name)) {}
    std::string_view name() const override { return name_; }
    std::string_view page_script() const override { return ""; }
    bool handle(FacilityRequest&) override { return false; }

private:
    std::string name_;
};

TEST(ShellBuilderDeathTest, ReservedFacilityNameIsFatal)
{
    for (const char* reserved : {"window", "application", "paths", "tray"}) {
        ShellBuilder builder;
        // EXPECT_DEATH runs the call in a child process, so a fresh builder is used for each name.
        EXPECT_DEATH(builder.add_facility(std::make_unique<NamedFacility>(reserved)), "reserved by the shell")
            << reserved;
    }
    ShellBuilder builder;
    builder.add_facility(std::make_unique<NamedFacility>("dialog"));
    // Adding the same unreserved name twice must not abort.
    builder.add_facility(std::make_unique<NamedFacility>("dialog"));  // replaces the first
}

TEST(PostToMain, RunsOnTheLoopThread)
{
    struct State {
        GMainLoop* loop = g_main_loop_new(g_main_context_default(), FALSE);
        std::thread::id main_id = std::this_thread::get_id();
        std::thread::id ran_on;
        bool inline_ran = false;
        std::thread worker;
    } state;

    // The idle source fires on the loop thread only after g_main_loop_run starts. It returns
    // G_SOURCE_REMOVE so it runs once.
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* s = static_cast<State*>(data);
            // On the loop's own thread the function runs at once ...
            post_to_main([s] { s->inline_ran = true; });
            EXPECT_TRUE(s->inline_ran);
            // ... and from another thread it is queued onto the loop.
            s->worker = std::thread([s] {
                post_to_main([s] {
                    s->ran_on = std::this_thread::get_id();
                    g_main_loop_quit(s->loop);
                });
            });
            return G_SOURCE_REMOVE;
        },
        &state);
    g_main_loop_run(state.loop);
    // The join must come before State is destroyed, since destroying a joinable std::thread
    // terminates the program.
    state.worker.join();
    g_main_loop_unref(state.loop);
    EXPECT_TRUE(state.inline_ran);
    EXPECT_EQ(state.ran_on, state.main_id);
}

}  // namespace
}  // namespace zozide::shell
