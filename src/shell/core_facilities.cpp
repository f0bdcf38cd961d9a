/*
 * Answers the core facility commands whose results can be read directly from the generated
 * context, GTK, GDK, GLib or std::filesystem, without keeping any state. handle_core_facility
 * routes each request by facility name to one handler per facility. Each handler compares the
 * command text and answers through the request's responder. For a command it does not know, it
 * returns false and leaves the responder untouched, so the caller can report the command as not
 * provided. Sizes and positions are reported in physical pixels: GTK's logical units are
 * multiplied by the integer scale factor of the widget or monitor.
 */
#include "shell/core_facilities.hpp"

#include <filesystem>

#include <webkit2/webkit2.h>

namespace zozide::shell {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json size_json(int width, int height) { return {{"width", width}, {"height", height}}; }
json position_json(int x, int y) { return {{"x", x}, {"y", y}}; }

// A null monitor becomes JSON null. Geometry is logical, so it is multiplied by the monitor's
// scale: a 1920x1080 area at scale 2 is reported as 3840x2160 at twice its logical position. A
// monitor without a model gets a null name.
json monitor_json(GdkMonitor* monitor)
{
    if (!monitor) return nullptr;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return {{"name", model ? json(model) : json(nullptr)},
            {"size", size_json(area.width * scale, area.height * scale)},
            {"position", position_json(area.x * scale, area.y * scale)},
            {"scaleFactor", scale}};
}

// Every command answers from the generated context except shell_version, which reads the running
// GTK and WebKitGTK versions. It answers in the form "zozide-shell <version> (GTK <major>.<minor>,
// WebKitGTK <major>.<minor>)".
bool application(FacilityRequest& r)
{
    const GeneratedContext& c = *r.context;
    const std::string& command = r.command;
    // The name comes from the package information, while the version and identifier come from the
    // identity; build_context fills both.
    if (command == "name") r.responder.ok(c.package.name);
    else if (command == "version") r.responder.ok(c.config.identity.version);
    else if (command == "identifier") r.responder.ok(c.config.identity.identifier);
    else if (command == "bundle_type") r.responder.ok(nullptr);  // not installed from a bundle
    else if (command == "shell_version") {
        r.responder.ok("zozide-shell " + c.config.identity.version + " (GTK " + std::to_string(gtk_get_major_version()) +
                       "." + std::to_string(gtk_get_minor_version()) + ", WebKitGTK " +
                       std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                       ")");
    } else if (command == "supports_multiple_windows") r.responder.ok(true);
    else return false;
    return true;
}

bool window(FacilityRequest& r)
{
    GtkWindow* w = r.window;
    // The GdkWindow is null until the widget is realised. Every query that needs it then falls
    // back: state becomes 0, so the state-flag questions answer false, and frame, origin and
    // monitor queries answer zeros or null.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    const std::string& command = r.command;
    // There is exactly one window, so the list holds only the configured label.
    if (command == "list") r.responder.ok(json::array({r.context->config.window.label}));
    else if (command == "title") r.responder.ok(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
    else if (command == "theme") {
        gboolean dark = FALSE;
        // Reads the process-wide GTK prefer-dark setting rather than anything stored on this
        // window.
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        r.responder.ok(dark ? "dark" : "light");
    } else if (command == "scale_factor") r.responder.ok(scale);
    else if (command == "inner_size") {
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        r.responder.ok(size_json(width * scale, height * scale));
    } else if (command == "outer_size" || command == "outer_position") {
        GdkRectangle frame{};
        // The frame extents include the window manager's decorations; unrealised, the rectangle
        // stays zeroed, so both commands answer zeros.
        if (gdk) gdk_window_get_frame_extents(gdk, &frame);
        r.responder.ok(command == "outer_size" ? size_json(frame.width * scale, frame.height * scale)
                                               : position_json(frame.x * scale, frame.y * scale));
    } else if (command == "inner_position") {
        int x = 0, y = 0;
        // The origin is the client area's position in screen coordinates, without decorations,
        // unlike outer_position.
        if (gdk) gdk_window_get_origin(gdk, &x, &y);
        r.responder.ok(position_json(x * scale, y * scale));
    } else if (command == "current_monitor") {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
        r.responder.ok(gdk ? monitor_json(gdk_display_get_monitor_at_window(display, gdk)) : json(nullptr));
    } else if (command == "primary_monitor") {
        r.responder.ok(monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(w)))));
    } else if (command == "available_monitors") {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
        json list = json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        }
        r.responder.ok(list);
    } else if (command == "monitor_from_point") {
        const json& a = r.args;
        // Incoming coordinates are physical pixels. They are divided by the window's scale and
        // truncated to GDK's logical units, so x = 3001 at scale 2 looks up logical x = 1500. A
        // missing or non-numeric x or y fails the request.
        if (!a.is_object() || !a.contains("x") || !a.contains("y") || !a["x"].is_number() || !a["y"].is_number()) {
            r.responder.fail("monitor_from_point needs the numbers x and y");
        } else {
            GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
            r.responder.ok(monitor_json(gdk_display_get_monitor_at_point(
                display, static_cast<int>(a["x"].get<double>() / scale), static_cast<int>(a["y"].get<double>() / scale))));
        }
    } else if (command == "cursor_position") {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        int x = 0, y = 0;
        // With no pointer device on the default seat, the answer is 0, 0; otherwise it is the
        // pointer's screen position scaled to physical pixels.
        if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
        r.responder.ok(position_json(x * scale, y * scale));
    } else if (command == "is_fullscreen") r.responder.ok((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    else if (command == "is_minimized") r.responder.ok((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    else if (command == "is_maximized") r.responder.ok(gtk_window_is_maximized(w) != FALSE);
    else if (command == "is_focused") r.responder.ok(gtk_window_is_active(w) != FALSE);
    else if (command == "is_decorated") r.responder.ok(gtk_window_get_decorated(w) != FALSE);
    else if (command == "is_resizable" || command == "is_maximizable") r.responder.ok(gtk_window_get_resizable(w) != FALSE);
    else if (command == "is_minimizable") r.responder.ok(r.context->config.window.minimizable);
    else if (command == "is_closable") r.responder.ok(gtk_window_get_deletable(w) != FALSE);
    else if (command == "is_visible") r.responder.ok(gtk_widget_is_visible(GTK_WIDGET(w)) != FALSE);
    else if (command == "is_enabled") r.responder.ok(gtk_widget_is_sensitive(GTK_WIDGET(w)) != FALSE);
    else if (command == "is_always_on_top") r.responder.ok((state & GDK_WINDOW_STATE_ABOVE) != 0);
    else if (command == "internal_toggle_maximize") {
        // Only a resizable window is toggled; for any other window nothing changes, but the
        // request is still answered with null.
        if (gtk_window_get_resizable(w)) {
            if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
            else gtk_window_maximize(w);
        }
        r.responder.ok(nullptr);
    } else return false;  // activity_name, scene_identifier: mobile platforms only
    return true;
}

bool webview(FacilityRequest& r)
{
    GtkAllocation area;
    // The allocation's origin is relative to the widget's parent and is scaled like the size.
    gtk_widget_get_allocation(GTK_WIDGET(r.webview), &area);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(r.webview));
    const std::string& label = r.context->config.window.label;
    // The single webview is reported under the window's label, as both its own label and its
    // window's.
    if (r.command == "list") r.responder.ok(json::array({{{"label", label}, {"windowLabel", label}}}));
    else if (r.command == "position") r.responder.ok(position_json(area.x * scale, area.y * scale));
    else if (r.command == "size") r.responder.ok(size_json(area.width * scale, area.height * scale));
    else return false;  // toggle_devtools: the developer tools are off in this application
    return true;
}

// Maps a folder name to a user directory. An XDG special folder that is not set answers nothing,
// and so does an unknown name; the caller turns either into an "unknown folder" failure.
// app_config is the user config directory followed by "/ZoltBridge".
std::optional<std::string> known_folder(std::string_view name)
{
    static constexpr std::pair<std::string_view, GUserDirectory> special[] = {
        {"desktop", G_USER_DIRECTORY_DESKTOP},   {"document", G_USER_DIRECTORY_DOCUMENTS},
        {"download", G_USER_DIRECTORY_DOWNLOAD}, {"audio", G_USER_DIRECTORY_MUSIC},
        {"picture", G_USER_DIRECTORY_PICTURES},  {"public", G_USER_DIRECTORY_PUBLIC_SHARE},
        {"template", G_USER_DIRECTORY_TEMPLATES}, {"video", G_USER_DIRECTORY_VIDEOS},
    };
    for (const auto& [key, dir] : special) {
        if (name == key) {
            const char* path = g_get_user_special_dir(dir);
            return path ? std::optional<std::string>(path) : std::nullopt;
        }
    }
    if (name == "home") return g_get_home_dir();
    if (name == "config") return g_get_user_config_dir();
    if (name == "data") return g_get_user_data_dir();
    if (name == "cache") return g_get_user_cache_dir();
    if (name == "runtime") return g_get_user_runtime_dir();
    if (name == "temp") return g_get_tmp_dir();
    if (name == "app_config") return std::string(g_get_user_config_dir()) + "/ZoltBridge";
    return std::nullopt;
}

// Returns nothing when the key is missing, when it is not an array, or when any element is not a
// string, so one bad element rejects the whole list. An empty array gives an empty list.
std::optional<std::vector<std::string>> string_list(const json& args, const char* key)
{
    if (!args.is_object() || !args.contains(key) || !args[key].is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : args[key]) {
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

bool paths(FacilityRequest& r)
{
    const std::string& command = r.command;
    if (command == "resolve_directory") {
        // A missing or non-string directory argument fails as well, with an empty name after
        // "unknown folder ".
        auto name = string_arg(r.args, "directory");
        auto folder = name ? known_folder(*name) : std::nullopt;
        if (folder) r.responder.ok(*folder);
        else r.responder.fail("unknown folder " + name.value_or(""));
        return true;
    }
    if (command == "resolve" || command == "join") {
        auto parts = string_list(r.args, "paths");
        if (!parts) {
            r.responder.fail(command + " needs a list of path texts in paths");
            return true;
        }
        // resolve starts from the process's current directory, while join starts empty; /= lets an
        // absolute part discard everything before it. For example, join ["a", "../b"] gives "b",
        // resolve ["/x", "y"] gives "/x/y", and resolve with an empty list gives the current
        // directory.
        fs::path path = command == "resolve" ? fs::current_path() : fs::path();
        for (const auto& part : *parts) path /= part;
        r.responder.ok(path.lexically_normal().string());
        return true;
    }
    auto path = string_arg(r.args, "path");
    // The path argument is read before the command is checked, but an unknown command still
    // returns false without answering.
    if (command != "normalize" && command != "dirname" && command != "extname" && command != "basename" &&
        command != "is_absolute") {
        return false;
    }
    if (!path) {
        r.responder.fail(command + " needs the path text in path");
        return true;
    }
    const fs::path p(*path);
    if (command == "normalize") r.responder.ok(p.lexically_normal().string());
    else if (command == "dirname") r.responder.ok(p.parent_path().string());
    else if (command == "extname") {
        // extension() keeps the dot, which substr(1) strips, so "a/b.tar.gz" answers "gz". A name
        // without an extension, including "a/.bashrc", fails instead of answering an empty text.
        const std::string ext = p.extension().string();
        if (ext.empty()) r.responder.fail("the path has no extension");
        else r.responder.ok(ext.substr(1));
    } else if (command == "basename") {
        std::string base = p.filename().string();
        // The suffix is removed only when it is strictly shorter than the name and ends it:
        // "report.pdf" with ext ".pdf" gives "report", while ".pdf" itself stays whole.
        if (auto ext = string_arg(r.args, "ext"); ext && base.size() > ext->size() && base.ends_with(*ext)) {
            base.resize(base.size() - ext->size());
        }
        r.responder.ok(base);
    } else r.responder.ok(p.is_absolute());
    return true;
}

}  // namespace

bool is_core_facility(std::string_view name)
{
    // The reserved list also holds "core", which handle_core_facility never answers, so a name can
    // be reserved without having any commands here.
    for (std::string_view core : {"application", "events", "images", "menus", "paths", "resources", "tray",
                                  "webview", "window", "core"}) {
        if (name == core) return true;
    }
    return false;
}

bool handle_core_facility(std::string_view facility, FacilityRequest& request)
{
    if (facility == "application") return application(request);
    if (facility == "window") return window(request);
    if (facility == "webview") return webview(request);
    if (facility == "paths") return paths(request);
    // These reserved facilities have no handler, so every command on them reports false.
    return false;  // events, images, menus, resources, tray
}

}  // namespace zozide::shell
