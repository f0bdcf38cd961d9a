#include "shell/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <source_location>
#include <string>

#include "commands/dispatch.hpp"
#include "net/tls.hpp"
#include "platform/protect.hpp"
#include "shell/dialog.hpp"
#include "shell/opener.hpp"

namespace zozide::shell {

namespace {

constexpr int failure_status = 101;
constexpr std::size_t context_stack_size = 8 * 1024 * 1024;
constexpr const char* context_thread_name = "create-context";

// The standard failure report: the thread, where (from src/ on), and what.
void report(const char* thread, std::string_view message, std::source_location where)
{
    std::string_view file = where.file_name();
    if (auto at = file.rfind("/src/"); at != std::string_view::npos) file.remove_prefix(at + 1);
    std::fprintf(stderr, "thread '%s' failed at %.*s:%u:\n%.*s\n", thread, static_cast<int>(file.size()), file.data(),
                 static_cast<unsigned>(where.line()), static_cast<int>(message.size()), message.data());
}

[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current())
{
    report("main", message, where);
    std::fflush(stderr);
    std::exit(failure_status);
}

struct ContextJob {
    EmbeddedAssets assets;
    std::optional<GeneratedContext> context;
};

void* build_context_thread(void* data)
{
    pthread_setname_np(pthread_self(), context_thread_name);
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = build_context(job->assets);
    } catch (const std::exception& e) {
        report(context_thread_name, e.what(), std::source_location::current());
    }
    return nullptr;
}

// Builds the generated context on a thread with an 8 MiB stack and waits for it.
std::optional<GeneratedContext> build_context_on_thread(EmbeddedAssets assets)
{
    ContextJob job{assets, std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int error = pthread_attr_setstacksize(&attributes, context_stack_size);
    pthread_t thread{};
    if (error == 0) error = pthread_create(&thread, &attributes, build_context_thread, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        fatal("unable to create thread with 8MiB stack: " + std::string(std::strerror(error)) + " (os error " +
              std::to_string(error) + ")");
    }
    pthread_join(thread, nullptr);
    return std::move(job.context);
}

}  // namespace

void run(ShellOptions options)
{
    // 1. The process-wide TLS provider; a provider already in place stays.
    (void)net::install_default_provider(net::builtin_provider());

    // 2. to 5. The shell with this run's invoke key, its two facilities and
    // the command handler.
    ShellBuilder builder(options);
    builder.add_facility(std::make_unique<LinkOpener>());
    builder.add_facility(std::make_unique<DialogFacility>());
    builder.set_command_handler(&commands::dispatch_command);

    // 6. The generated context, on a thread of its own.
    std::optional<GeneratedContext> context = build_context_on_thread(embedded_assets());
    if (!context) {
        std::fputs("the generated context failed during its creation\n", stderr);
        std::fflush(stderr);
        std::exit(failure_status);
    }

    // 7. The application and its window.
    auto app = std::move(builder).build(std::move(*context));
    if (!app) fatal("error while running the ZOLT Zozide application: " + app.error());

    // The token key, fetched on the task pool while the window comes up, so
    // that no command waits for the Secret Service later. Only now: the pool's
    // threads come after the steps whose failures end the process.
    platform::fetch_token_keys_on_pool();

    // 8. The GTK loop; closing the window ends the process with status 0.
    app.value()->run();
    std::abort();  // the loop never returns
}

}  // namespace zozide::shell
