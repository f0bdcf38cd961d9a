/*
 * Implements the dialog facility's open, save and message commands with GTK dialogs that answer
 * asynchronously. Each command moves the request's responder into a heap object bound to the
 * dialog's "response" signal. That handler answers once, frees the heap object and releases the
 * dialog, so the request's own responder is empty once handle returns true. Open and save use a
 * GtkFileChooserNative configured from the arguments; message uses a modal GtkMessageDialog with
 * one OK button.
 */
#include "shell/dialog.hpp"

namespace zozide::shell {

namespace {

using nlohmann::json;

// What a dialog keeps until it closes: the answer channel and the dialog.
struct OpenDialog {
    // Moved out of the request; on_chooser_response answers it once.
    Responder responder;
    bool multiple = false;
    // Holds the reference returned by gtk_file_chooser_native_new; the response handler drops it.
    GObject* dialog = nullptr;
};

// Each filter object becomes one GTK filter, with each extension turned into a glob. For example,
// {"name": "Images", "extensions": ["png", "jpg"]} matches "*.png" and "*.jpg". Non-object entries
// and non-string extensions are skipped, and an entry without extensions is still added.
void add_filters(GtkFileChooser* chooser, const json& args)
{
    if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return;
    for (const auto& entry : args["filters"]) {
        if (!entry.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        if (auto name = string_arg(entry, "name")) gtk_file_filter_set_name(filter, name->c_str());
        if (entry.contains("extensions") && entry["extensions"].is_array()) {
            for (const auto& ext : entry["extensions"]) {
                if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
            }
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

// Any response other than accept, such as cancelling, answers null. An accepted multiple selection
// answers the array of paths; otherwise the answer is the first path, or null when none was
// returned.
void on_chooser_response(GtkNativeDialog* dialog, int response, gpointer data)
{
    auto* open = static_cast<OpenDialog*>(data);
    json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        json list = json::array();
        for (GSList* item = files; item; item = item->next) {
            list.push_back(static_cast<const char*>(item->data));
        }
        g_slist_free_full(files, g_free);
        if (open->multiple) answer = list;
        else if (!list.empty()) answer = list[0];
    }
    open->responder.ok(answer);
    g_object_unref(open->dialog);
    // The OpenDialog and the dialog's reference end here, so the handler must run at most once per
    // dialog.
    delete open;
}

void show_chooser(FacilityRequest& request, bool save)
{
    const json& args = request.args;
    // The directory flag applies only to open; save always picks a file, and multiple selection is
    // likewise ignored for save.
    const bool directory = !save && bool_arg(args, "directory", false);
    const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title =
        string_arg(args, "title").value_or(save ? "Save File" : directory ? "Open Folder" : "Open File");
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), request.window, action, save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
    auto* open = new OpenDialog{std::move(request.responder), !save && bool_arg(args, "multiple", false),
                                G_OBJECT(chooser)};
    gtk_file_chooser_set_select_multiple(files, open->multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    // An existing folder opens the chooser there. For save, any other path is split into a folder,
    // used only if it exists, and a suggested name: "/home/u/notes.txt" gives "/home/u" and
    // "notes.txt". For open, the path is preselected as a file.
    if (auto path = string_arg(args, "defaultPath")) {
        if (g_file_test(path->c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(files, path->c_str());
        } else if (save) {
            char* folder = g_path_get_dirname(path->c_str());
            char* base = g_path_get_basename(path->c_str());
            if (g_file_test(folder, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(files, folder);
            gtk_file_chooser_set_current_name(files, base);
            g_free(folder);
            g_free(base);
        } else {
            gtk_file_chooser_set_filename(files, path->c_str());
        }
    }
    add_filters(files, args);
    // The handler is connected before the dialog is shown, so the response cannot be missed.
    g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), open);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void show_message(FacilityRequest& request)
{
    const json& args = request.args;
    // A missing message shows empty text; passing it through "%s" keeps any '%' in it literal.
    const std::string text = string_arg(args, "message").value_or("");
    const std::string kind = string_arg(args, "kind").value_or("info");
    // Any kind other than "error" or "warning", or no kind at all, shows as info.
    const GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING
                                                                                        : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(request.window,
                                               GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               type, GTK_BUTTONS_OK, "%s", text.c_str());
    // The title defaults to the package name.
    const std::string title = string_arg(args, "title").value_or(request.context->package.name);
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* responder = new Responder(std::move(request.responder));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                         auto* r = static_cast<Responder*>(data);
                         // Answers true only for the OK button; closing the dialog any other way
                         // answers false.
                         r->ok(response == GTK_RESPONSE_OK);
                         delete r;
                         // The responder is freed first; the dialog is destroyed here because
                         // nothing else owns it.
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     responder);
    gtk_widget_show_all(dialog);
}

}  // namespace

bool DialogFacility::handle(FacilityRequest& request)
{
    if (request.command == "open") show_chooser(request, false);
    else if (request.command == "save") show_chooser(request, true);
    else if (request.command == "message") show_message(request);
    else return false;
    // An unknown command returns false with the request's responder still in place.
    return true;
}

}  // namespace zozide::shell
