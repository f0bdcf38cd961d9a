/*
 * Runs the function at once when the caller already owns the default main context. Otherwise it
 * moves a heap copy into a one-shot idle source at default priority. The source's destroy function
 * frees that copy after it has run, or if the source is destroyed without running.
 */
#include "shell/main_thread.hpp"

#include <glib.h>

namespace zozide::shell {

void post_to_main(std::function<void()> function)
{
    GMainContext* context = g_main_context_default();
    if (g_main_context_is_owner(context)) {
        function();
        return;
    }
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(function)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
}

}  // namespace zozide::shell
