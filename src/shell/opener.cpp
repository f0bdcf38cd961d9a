/*
 * Implements the link opener: open_url launches an address with its default handler after checking
 * the global scope stored under the facility's name, and reveal_item_in_dir shows files in the
 * file manager. Revealing is an asynchronous chain. reveal_items checks the paths and builds file
 * URIs, on_bus obtains the session bus, on_show_items checks the ShowItems reply, and
 * reveal_fallback opens the first file's folder when the bus or the call fails. A heap Reveal
 * carries the responder through the chain and is deleted wherever the answer is given.
 */
#include "shell/opener.hpp"

#include <gio/gio.h>

namespace zozide::shell {

namespace {

using nlohmann::json;

// Shows the files selected in the file manager over D-Bus
// (org.freedesktop.FileManager1.ShowItems); without one, opens the folder of
// the first file with its default application.
struct Reveal {
    Responder responder;
    // One file URI per path, in argument order.
    std::vector<std::string> uris;
    // The folder of the first path, used only by reveal_fallback.
    std::string first_folder;
};

void reveal_fallback(Reveal* reveal)
{
    GError* error = nullptr;
    // The same error slot serves the URI conversion and the launch, so the failure text comes from
    // whichever step failed.
    char* folder = g_filename_to_uri(reveal->first_folder.c_str(), nullptr, &error);
    if (folder && g_app_info_launch_default_for_uri(folder, nullptr, &error)) {
        reveal->responder.ok(nullptr);
    } else {
        reveal->responder.fail(std::string("cannot show the folder: ") + (error ? error->message : "unknown error"));
    }
    g_free(folder);
    if (error) g_error_free(error);
    delete reveal;
}

void on_show_items(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* reveal = static_cast<Reveal*>(data);
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (answer) {
        g_variant_unref(answer);
        reveal->responder.ok(nullptr);
        delete reveal;
        return;
    }
    // Any D-Bus failure, including no file manager service or the 10-second timeout, falls back to
    // opening the folder.
    g_error_free(error);
    reveal_fallback(reveal);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data)
{
    auto* reveal = static_cast<Reveal*>(data);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
        g_error_free(error);
        reveal_fallback(reveal);
        return;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& uri : reveal->uris) g_variant_builder_add(&uris, "s", uri.c_str());
    // Sends the URI list with an empty startup identifier and a timeout of 10000 ms; the Reveal
    // passes on to on_show_items.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, on_show_items, reveal);
    g_object_unref(bus);
}

void reveal_items(FacilityRequest& request)
{
    std::vector<std::string> paths;
    // Non-string entries are dropped silently; the request fails only when no string path remains.
    if (request.args.is_object() && request.args.contains("paths") && request.args["paths"].is_array()) {
        for (const auto& item : request.args["paths"]) {
            if (item.is_string()) paths.push_back(item.get<std::string>());
        }
    }
    if (paths.empty()) {
        request.responder.fail("reveal_item_in_dir needs a list of paths");
        return;
    }
    auto* reveal = new Reveal{std::move(request.responder), {}, {}};
    for (const auto& path : paths) {
        GError* error = nullptr;
        // Each path must be absolute and must exist. The first path that is not fails the whole
        // request before anything is shown.
        char* uri = g_path_is_absolute(path.c_str()) ? g_filename_to_uri(path.c_str(), nullptr, &error) : nullptr;
        if (!uri || !g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
            reveal->responder.fail("cannot reveal " + path + ": no such absolute path");
            g_free(uri);
            if (error) g_error_free(error);
            delete reveal;
            return;
        }
        reveal->uris.emplace_back(uri);
        g_free(uri);
    }
    char* folder = g_path_get_dirname(paths.front().c_str());
    reveal->first_folder = folder;
    g_free(folder);
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, reveal);
}

}  // namespace

// Launches the address with its default handler; on failure, returns a text holding the address
// and GLib's message.
Expected<void> open_with_default_application(const std::string& address)
{
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) return {};
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return make_error("Failed to open " + address + ": " + text);
}

void LinkOpener::open_url(FacilityRequest& request)
{
    auto url = string_arg(request.args, "url");
    if (!url) {
        request.responder.fail("open_url needs the address text in url");
        return;
    }
    // Any non-null "with" value is refused, since only the default handler can be used.
    const bool names_application = request.args.is_object() && request.args.contains("with") &&
                                   !request.args["with"].is_null();
    // The scope is looked up under this facility's name. Without an entry, every URL is refused;
    // otherwise scope_admits decides.
    const auto& scopes = request.context->permissions.global_scopes;
    auto scope = scopes.find(std::string(name()));
    if (names_application || scope == scopes.end() || !scope_admits(scope->second, *url)) {
        request.responder.fail("Not allowed to open url " + *url +
                               (names_application ? " with a named application" : ""));
        return;
    }
    // The launch goes through open_, and its error text becomes the failure answer.
    auto opened = open_(*url);
    if (opened) request.responder.ok(nullptr);
    else request.responder.fail(opened.error());
}

bool LinkOpener::handle(FacilityRequest& request)
{
    if (request.command == "open_url") open_url(request);
    else if (request.command == "reveal_item_in_dir") reveal_items(request);
    else return false;
    return true;
}

}  // namespace zozide::shell
