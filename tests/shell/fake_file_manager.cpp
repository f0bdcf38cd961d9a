// zozide_fake_file_manager: stands in for the desktop's file manager on a
// test's private session bus. Owns org.freedesktop.FileManager1, answers
// ShowItems, and prints each call's URIs on one line, separated by spaces,
// to standard output. Prints "ready" once the name is owned.
#include <gio/gio.h>

#include <cstdio>

namespace {

constexpr const char* interface_xml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
  </interface>
</node>)";

// Handles every call on the registered object; a method other than ShowItems gets an
// unknown-method error.
void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer)
{
    if (g_strcmp0(method, "ShowItems") != 0) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                              method);
        return;
    }
    GVariantIter* uris = nullptr;
    const char* startup = nullptr;
    // The "as" part yields a new iterator that must be freed. "&s" borrows the startup id without
    // copying it.
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    const char* uri = nullptr;
    bool first = true;
    while (g_variant_iter_next(uris, "&s", &uri)) {
        // A space goes before every URI but the first, so two URIs print as "a b".
        std::printf(first ? "%s" : " %s", uri);
        first = false;
    }
    std::printf("\n");
    // Flushed at once so a test reading the pipe sees each line without waiting for the buffer to
    // fill.
    std::fflush(stdout);
    g_variant_iter_free(uris);
    // A null value sends an empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

int main()
{
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml, nullptr);
    // Static so the vtable outlives the registration that points at it.
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "fake file manager: %s\n", error->message);
        return 1;
    }
    g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    g_bus_own_name_on_connection(
        bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer) {
            std::printf("ready\n");
            std::fflush(stdout);
        },
        [](GDBusConnection*, const char*, gpointer) { std::exit(1); }, nullptr, nullptr);
    // The loop never quits; the process ends only by exit or signal.
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
