/*
 * Serves the application's page and carries its calls to native code on Linux with GTK and
 * WebKitGTK. ShellBuilder makes a random invoke key and collects the facilities and the command
 * handler; build starts GTK and creates a ShellApplication, whose create_window registers the
 * scheme that serves embedded assets, injects the page scripts, connects the message handler and
 * loads the page. Each page call goes from on_message to handle_message, which checks the key,
 * reads the command and payload, checks permissions, then sends facility commands to
 * route_facility and all others to the command handler. Answers go through a shared PendingReply
 * that is answered and destroyed on the main thread. on_load_changed keeps the committed address
 * that decides whether a caller counts as own content.
 */
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/random.hpp"
#include "shell/core_facilities.hpp"
#include "shell/main_thread.hpp"
#include "shell/restart_limit.hpp"
#include "shell/z85.hpp"

namespace zozide::shell {

namespace {

// Pages are served under this scheme only for the host localhost with no explicit port (see
// serve); the scheme is also registered as secure.
constexpr const char* scheme = "zozide";
constexpr const char* handler_name = "zozide";
constexpr std::string_view platform_name = "linux";

// One page call waiting for its answer. Answered once on the main thread;
// destroyed there too, answering a call that nobody answered.
class PendingReply {
public:
    // Takes its own references to the reply and the JavaScript context so both stay valid after
    // the signal emission returns; the destructor releases them.
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* js)
        : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js)))
    {
    }
    ~PendingReply()
    {
        // A call that no code answered is still answered, as a failure, so the page's promise
        // rejects instead of waiting forever.
        answer(false, "the call ended without an answer");
        webkit_script_message_reply_unref(reply_);
        g_object_unref(js_);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(bool ok, const std::string& body)
    {
        // Only the first answer reaches the page; later ones, the destructor's included, do
        // nothing.
        if (answered_) return;
        answered_ = true;
        // A success body is spliced in unescaped, so it must already be JSON text: the body 42
        // gives {"ok":true,"value":42}. An error body is escaped as a JSON string, with invalid
        // UTF-8 replaced instead of throwing.
        const std::string text = ok ? R"({"ok":true,"value":)" + body + "}"
                                    : nlohmann::json{{"ok", false}, {"error", body}}.dump(
                                          -1, ' ', false, nlohmann::json::error_handler_t::replace);
        // The page gets a JavaScript string, which the bridge script passes to JSON.parse.
        JSCValue* value = jsc_value_new_string(js_, text.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* js_;
    bool answered_ = false;
};

std::shared_ptr<PendingReply> make_pending(WebKitScriptMessageReply* reply, JSCContext* js)
{
    // The deleter posts the delete to the main thread, so the last copy can be dropped anywhere
    // while the WebKit objects are still released on the main thread.
    return {new PendingReply(reply, js), [](PendingReply* p) { post_to_main([p] { delete p; }); }};
}

// Looks at every byte even after a difference is found, so the time taken does not depend on how
// long the matching prefix is; only a length mismatch returns early.
bool keys_equal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

class ShellApplication final : public Application {
public:
    ShellApplication(ShellOptions options, std::string key,
                     std::map<std::string, std::unique_ptr<Facility>, std::less<>> facilities,
                     std::vector<std::string> facility_order, CommandHandler handler, GeneratedContext context)
        : options_(options),
          key_(std::move(key)),
          facilities_(std::move(facilities)),
          facility_order_(std::move(facility_order)),
          handler_(std::move(handler)),
          context_(std::move(context))
    {
    }

    void create_window();
    [[noreturn]] void run() override;

private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);

    void claim_drops();
    void load_own_page();

    void serve(WebKitURISchemeRequest* request);
    void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void route_facility(FacilityRequest request);

    ShellOptions options_;
    std::string key_;
    std::map<std::string, std::unique_ptr<Facility>, std::less<>> facilities_;
    std::vector<std::string> facility_order_;
    CommandHandler handler_;
    GeneratedContext context_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* webview_ = nullptr;
    std::string committed_address_;  // the address of the page the view shows now
    // A web process that keeps ending stops the reloads: three ends in 30 s.
    RestartLimit restarts_{3, std::chrono::seconds(30)};
};

// The web view's default takes a drop as a navigation (a dropped link or file
// replaces the application's page). The shell takes every drop itself, ahead
// of WebKit's own handlers: the drag is told that the window accepts nothing,
// and no drag event reaches WebKit, so the page never sees one and keeps its
// state. The application has no use for dropped items, so they go nowhere.
void ShellApplication::claim_drops()
{
    // Reports no drag action, so the drag shows the drop as refused.
    g_signal_connect(webview_, "drag-motion",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer) -> gboolean {
                         gdk_drag_status(drag, static_cast<GdkDragAction>(0), time);
                         return TRUE;
                     }),
                     nullptr);
    // Ends the drop as failed, with nothing moved or deleted.
    g_signal_connect(webview_, "drag-drop",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer) -> gboolean {
                         gtk_drag_finish(drag, FALSE, FALSE, time);
                         return TRUE;
                     }),
                     nullptr);
    // Stopping these emissions keeps WebKit's own handlers for them from running.
    g_signal_connect(webview_, "drag-leave", G_CALLBACK(+[](GtkWidget* widget, GdkDragContext*, guint, gpointer) {
                         g_signal_stop_emission_by_name(widget, "drag-leave");
                     }),
                     nullptr);
    g_signal_connect(webview_, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget* widget, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint,
                                    gpointer) { g_signal_stop_emission_by_name(widget, "drag-data-received"); }),
                     nullptr);
}

void ShellApplication::load_own_page()
{
    // With the page "index.html", the address is own_origin followed by "/index.html".
    const std::string address = std::string(own_origin) + "/" + context_.config.window.page;
    webkit_web_view_load_uri(webview_, address.c_str());
}

void ShellApplication::create_window()
{
    const WindowConfig& config = context_.config.window;
    // The dark preference is set on the default GTK settings before any widget exists.
    if (config.dark) {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    }

    WebKitWebContext* web_context = webkit_web_context_get_default();
    // Automation is allowed only when the options ask for it; the view is marked as
    // automation-controlled to match.
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    // The scheme is registered on the default context before the view exists, so the first load
    // can already use it.
    webkit_web_context_register_uri_scheme(web_context, scheme, on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto add_script = [content](std::string_view source) {
        const std::string text(source);
        WebKitUserScript* script =
            webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    };
    // The bridge goes in first, because the facility scripts return early without window.zozide;
    // the facility scripts follow in add_facility order, and all run in the top frame at document
    // start.
    add_script(bridge_script_with_key(context_.scripts.bridge, key_, platform_name));
    for (const std::string& name : facility_order_) add_script(facilities_.at(name)->page_script());
    // The signal detail and handler_name are both "zozide", the name the bridge script posts to;
    // the handler is connected before it is registered.
    g_signal_connect(content, "script-message-with-reply-received::zozide", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name, nullptr);

    webview_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content, "is-controlled-by-automation",
                                            options_.automation ? TRUE : FALSE, nullptr));
    // The view holds its own reference to the content manager, so this one is dropped.
    g_object_unref(content);
    // Pages are drawn without accelerated compositing. WebKitGTK's threaded
    // compositor dies now and then of a failed assertion (an invalid-opcode
    // trap) under a full-screen desktop redrawn 60 times a second, taking the
    // web process with it; and where GL is rendered in software, as under
    // Xvfb, the desktop's frames come faster without it. The page needs no
    // compositing: no WebGL, no 3D transforms, one 2D canvas.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(webview_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(webview_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(webview_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    // Drops are claimed only when native_file_drop is set; otherwise WebKit's default handling
    // stays.
    if (config.native_file_drop) claim_drops();

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, config.title.c_str());
    gtk_window_set_default_size(window_, static_cast<int>(config.width), static_cast<int>(config.height));
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(config.min_width);
    geometry.min_height = static_cast<int>(config.min_height);
    // Only the minimum size is hinted; no maximum is set.
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (config.centred) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window_, config.resizable);
    gtk_window_set_decorated(window_, config.decorated);
    gtk_window_set_deletable(window_, config.closable);
    gtk_window_set_accept_focus(window_, config.focusable);
    gtk_window_set_focus_on_map(window_, config.focused);

    // RGBA at 8 bits per channel, rows of default_icon_size * 4 bytes, with no destroy function:
    // the pixbuf borrows the bytes of context_.default_icon, which the application keeps.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(context_.default_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               default_icon_size, default_icon_size, default_icon_size * 4,
                                               nullptr, nullptr);
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webview_));
    // Destroying the window quits the loop, and run then exits with status 0; a window.close()
    // from the page reaches that path through the view's close signal.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
    g_signal_connect(webview_, "close",
                     G_CALLBACK(+[](WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }),
                     window_);

    // Loaded last, after load-changed is connected, so the first commit sets committed_address_.
    load_own_page();
}

void ShellApplication::run()
{
    // A window configured as hidden is never shown, but the loop still runs.
    if (context_.config.window.visible) {
        gtk_widget_show_all(GTK_WIDGET(window_));
        gtk_window_present(window_);
        gtk_widget_grab_focus(GTK_WIDGET(webview_));
    }
    gtk_main();
    // Streams are flushed before exit; run never returns to its caller.
    std::fflush(nullptr);
    std::exit(0);
}

void ShellApplication::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self)
{
    // Only a commit changes the address, so during a later load's earlier stages calls are still
    // judged by the page last committed.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    static_cast<ShellApplication*>(self)->committed_address_ = uri ? uri : "";
}

// A web process that crashed or ran out of memory leaves the window showing
// its last picture and answering nothing. The page is loaded again in a new
// web process, outside this signal's emission; whatever the old page held
// (an open desktop among it) is over, as its connections closed with the
// process. A window that is closing ends its process by the API, which
// is not an end to recover from.
void ShellApplication::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                                 gpointer self)
{
    auto* app = static_cast<ShellApplication*>(self);
    // An API termination is ignored and not counted toward the restart limit.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed";
    // The limit is three ends within 30 s. Ends at 0 s, 10 s and 20 s make the third return false;
    // ends at 0 s, 10 s and 45 s drop the first two as older than 30 s, and the page is loaded
    // again. Once stopped, later ends never reload.
    if (!app->restarts_.record_end(RestartLimit::Clock::now())) {
        std::cerr << "zozide: the page's web process " << why
                  << "; it ended three times within 30 s, so the page is not loaded again\n";
        return;
    }
    std::cerr << "zozide: the page's web process " << why << "; loading the page again\n";
    // The load runs once from an idle callback, after this signal's emission has finished.
    g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean {
                        static_cast<ShellApplication*>(data)->load_own_page();
                        return G_SOURCE_REMOVE;
                    },
                    app, nullptr);
}

// The automation session is given the package name and version, and its create-web-view requests
// get the existing view, so the session drives this window instead of a new one.
void ShellApplication::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self)
{
    auto* app = static_cast<ShellApplication*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app->context_.package.name.c_str());
    const SemVer& v = app->context_.package.version;
    webkit_application_info_set_version(info, v.major, v.minor, v.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                         return static_cast<ShellApplication*>(data)->webview_;
                     }),
                     app);
}

void ShellApplication::on_scheme_request(WebKitURISchemeRequest* request, gpointer self)
{
    static_cast<ShellApplication*>(self)->serve(request);
}

void ShellApplication::serve(WebKitURISchemeRequest* request)
{
    auto fail = [request](const char* text) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    };
    // Parsed with G_URI_FLAGS_ENCODED, so the path reaches resolve_request still percent-encoded
    // as the page sent it.
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
    if (!uri) return fail("malformed address");
    const char* host = g_uri_get_host(uri);
    // Any other host, or localhost with an explicit port (even 80), is refused as unknown.
    const bool own_host = host && std::string_view(host) == "localhost" && g_uri_get_port(uri) == -1;
    const std::string path = g_uri_get_path(uri);
    g_uri_unref(uri);
    if (!own_host) return fail("unknown host");

    // An unmatched path is answered with a not-found error, not an HTTP 404 response.
    auto file = resolve_request(*context_.assets, path);
    if (!file) return fail("not found");
    const std::string type = content_type_for(file->key, file->bytes);

    // The bytes move to the heap and belong to the GBytes, whose free function deletes them when
    // its last reference is dropped, so the stream can be read after serve returns.
    auto* held = new std::vector<std::uint8_t>(std::move(file->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                               [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); },
                                               held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // Only HTML responses carry a Content-Security-Policy header, built from the configured policy
    // and the hashes recorded for that asset.
    if (type == "text/html") {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        const std::string policy = policy_with_hashes(context_.config.csp, context_.assets->policy_hashes(file->key));
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    // The local references are dropped once the request has been finished with the response.
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean ShellApplication::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self)
{
    static_cast<ShellApplication*>(self)->handle_message(value, reply);
    // Returning TRUE tells WebKit the reply is in hand and will be answered, possibly later.
    return TRUE;
}

void ShellApplication::handle_message(JSCValue* value, WebKitScriptMessageReply* reply)
{
    // Created first, so every early return below, and the destructor when nothing else answers,
    // still gives the page an answer.
    auto pending = make_pending(reply, jsc_value_get_context(value));
    nlohmann::json message;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        // Parsing does not throw: malformed text gives a discarded value and a non-string message
        // leaves null, and both fail the key check below.
        message = nlohmann::json::parse(text, nullptr, false);
        g_free(text);
    }
    // The key comes first: a call without this run's key goes nowhere.
    const auto key = message.is_object() ? message.find("key") : message.end();
    if (!message.is_object() || key == message.end() || !key->is_string() ||
        !keys_equal(key->get_ref<const std::string&>(), key_)) {
        pending->answer(false, "the call does not carry this page's invoke key");
        return;
    }
    const auto command = message.find("command");
    if (command == message.end() || !command->is_string()) {
        pending->answer(false, "the call names no command");
        return;
    }
    const std::string name = command->get<std::string>();

    // Arguments default to an empty object; a bytes list wins over args, and args is taken as
    // whatever JSON it holds.
    std::variant<nlohmann::json, Bytes> arguments = nlohmann::json::object();
    if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_array()) {
        Bytes data;
        for (const auto& b : *bytes) {
            // Each byte must be an unsigned integer up to 255: [0, 255] passes, while 256, -1 or
            // 1.5 refuses the whole call.
            if (!b.is_number_unsigned() || b.get<unsigned>() > 255) {
                pending->answer(false, "the call's byte payload is malformed");
                return;
            }
            data.push_back(b.get<std::uint8_t>());
        }
        arguments = std::move(data);
    } else if (auto args = message.find("args"); args != message.end()) {
        arguments = *args;
    }

    // The caller is judged by the view's last committed address, not by anything the message says
    // about itself.
    const CallerContent content{is_own_content(committed_address_), committed_address_};
    const bool facility = name.starts_with(facility_prefix);
    auto grants = std::make_shared<std::vector<CommandGrant>>();
    // Facility commands are always checked; other commands only for remote content or when
    // test_own_commands is set, so own content calling them gets an empty grant list. The window
    // label is passed as both window and webview label.
    if (facility || !content.own || context_.permissions.test_own_commands) {
        auto admitted = check_access(context_.permissions, name, context_.config.window.label,
                                     context_.config.window.label, content);
        if (!admitted) {
            pending->answer(false, acl_refusal(name));
            return;
        }
        *grants = std::move(*admitted);
    }

    // Each answer is posted to the main thread; the captured pending keeps the reply alive until
    // then.
    Responder responder([pending](bool ok, std::string body) {
        post_to_main([pending, ok, body = std::move(body)] { pending->answer(ok, body); });
    });
    if (facility) {
        FacilityRequest request;
        request.name = name;
        // A bytes payload is not passed to facilities: their args stay an empty object.
        if (auto* json = std::get_if<nlohmann::json>(&arguments)) request.args = std::move(*json);
        request.grants = std::move(*grants);
        request.context = &context_;
        request.window = window_;
        request.webview = webview_;
        request.responder = std::move(responder);
        route_facility(std::move(request));
        return;
    }
    CommandCall call{name, std::move(arguments), std::move(responder), grants};
    // The handler returns false for a command it does not know.
    if (!handler_(std::move(call))) pending->answer(false, "Command " + name + " not found");
}

void ShellApplication::route_facility(FacilityRequest request)
{
    // "facility:opener/open_url" gives the facility "opener" and the command "open_url"; a name
    // with no slash leaves the command empty.
    const std::string_view rest = std::string_view(request.name).substr(facility_prefix.size());
    const auto slash = rest.find('/');
    const std::string_view facility = rest.substr(0, slash);
    request.command = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1));
    bool handled = false;
    // Registered facilities are looked up first, then core facilities; a name matching neither
    // fails as not provided.
    if (auto it = facilities_.find(facility); it != facilities_.end()) {
        handled = it->second->handle(request);
    } else if (is_core_facility(facility)) {
        handled = handle_core_facility(facility, request);
    }
    if (!handled) request.responder.fail(not_provided(request.name));
}

}  // namespace

ShellBuilder::ShellBuilder(ShellOptions options) : options_(options)
{
    // Sixteen random bytes, which Z85 turns into a twenty-character key, fresh for each run.
    std::array<std::byte, 16> bytes;
    platform::random_bytes(bytes);
    key_ = z85_encode(bytes);
}

void ShellBuilder::add_facility(std::unique_ptr<Facility> facility)
{
    const std::string name(facility->name());
    // Core facility names abort the process. A second facility under an existing name replaces the
    // first but keeps its first position in the order.
    if (is_core_facility(name)) {
        std::cerr << "facility name " << name << " is reserved by the shell\n";
        std::abort();
    }
    if (!facilities_.contains(name)) facility_order_.push_back(name);
    facilities_[name] = std::move(facility);
}

void ShellBuilder::set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }

Expected<std::unique_ptr<Application>> ShellBuilder::build(GeneratedContext context) &&
{
    // GTK is initialised only here; on failure the message names WAYLAND_DISPLAY when set and not
    // empty, otherwise DISPLAY.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("WAYLAND_DISPLAY");
        if (!display || !*display) display = g_getenv("DISPLAY");
        return make_error(display && *display
                              ? "failed to open the display " + std::string(display)
                              : std::string("no display to open (neither DISPLAY nor WAYLAND_DISPLAY is set)"));
    }
    auto app = std::make_unique<ShellApplication>(options_, std::move(key_), std::move(facilities_),
                                                  std::move(facility_order_), std::move(handler_),
                                                  std::move(context));
    // The window is built inside build, so its set-up happens before run, which only shows it and
    // runs the loop.
    app->create_window();
    return std::unique_ptr<Application>(std::move(app));
}

}  // namespace zozide::shell
