// zozide_drag_source: another X client that drags something onto a window,
// for the window tests. It opens a small GTK window at X,Y that offers one
// item as a drag source, then moves the pointer through XTest: a press on its
// own window, a path to the drop point TX,TY (root coordinates), a few
// moves there while the target answers, and the release. It prints one line
// when GTK ends the drag and exits 0:
//   accepted            the target took the drop
//   refused             the target refused it (or was no drop target)
// and exits 1 when no drag ended within 20 s.
//
//   zozide_drag_source X Y TX TY uri ADDRESS   text/uri-list and text/plain
//                                              (a link, or a file:// address
//                                              as a file manager offers it)
//   zozide_drag_source X Y TX TY text TEXT     text/plain only
// The display comes from DISPLAY.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

enum Target : guint { uri_list, plain_text };

struct Drag {
    std::string kind;
    std::string value;
    int target_x = 0, target_y = 0;
    int source_x = 0, source_y = 0;  // the pointer's press point, in root coordinates
    int step = 0;
    bool failed = false;
    GtkWidget* window = nullptr;
};

constexpr int path_steps = 12;
constexpr int settle_steps = 8;

void move_pointer(int x, int y)
{
    Display* display = gdk_x11_get_default_xdisplay();
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XFlush(display);
}

void button(bool down)
{
    Display* display = gdk_x11_get_default_xdisplay();
    XTestFakeButtonEvent(display, 1, down ? True : False, CurrentTime);
    XFlush(display);
}

// One input step every 30 ms, on the GTK loop, so that the drag source sees
// each event as a user's hand would make it.
gboolean next_step(gpointer data)
{
    auto* drag = static_cast<Drag*>(data);
    const int step = drag->step++;
    if (step == 0) {
        move_pointer(drag->source_x, drag->source_y);
    } else if (step == 1) {
        button(true);
    } else if (step < 2 + path_steps) {
        const int i = step - 1;
        move_pointer(drag->source_x + (drag->target_x - drag->source_x) * i / path_steps,
                     drag->source_y + (drag->target_y - drag->source_y) * i / path_steps);
    } else if (step < 2 + path_steps + settle_steps) {
        // Small moves at the drop point: each one asks the target for its answer.
        move_pointer(drag->target_x + (step % 2), drag->target_y);
    } else {
        button(false);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void start_moves(Drag* drag)
{
    GdkWindow* window = gtk_widget_get_window(drag->window);
    int x = 0, y = 0;
    gdk_window_get_origin(window, &x, &y);
    drag->source_x = x + gdk_window_get_width(window) / 2;
    drag->source_y = y + gdk_window_get_height(window) / 2;
    g_timeout_add(30, next_step, drag);
}

void give_data(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer self)
{
    auto* drag = static_cast<Drag*>(self);
    if (info == uri_list) {
        std::array<gchar*, 2> uris{const_cast<gchar*>(drag->value.c_str()), nullptr};
        gtk_selection_data_set_uris(data, uris.data());
    } else {
        gtk_selection_data_set_text(data, drag->value.c_str(), -1);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 7) {
        std::fprintf(stderr, "usage: zozide_drag_source X Y TX TY uri|text VALUE\n");
        return 2;
    }
    gdk_set_allowed_backends("x11");
    gtk_init(nullptr, nullptr);
    Drag drag;
    drag.target_x = std::atoi(argv[3]);
    drag.target_y = std::atoi(argv[4]);
    drag.kind = argv[5];
    drag.value = argv[6];
    if (drag.kind != "uri" && drag.kind != "text") {
        std::fprintf(stderr, "zozide_drag_source: the kind is uri or text\n");
        return 2;
    }

    drag.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(drag.window), "zozide drag source");
    gtk_window_set_default_size(GTK_WINDOW(drag.window), 120, 80);
    gtk_window_move(GTK_WINDOW(drag.window), std::atoi(argv[1]), std::atoi(argv[2]));
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
    gtk_container_add(GTK_CONTAINER(drag.window), box);

    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    if (drag.kind == "uri") gtk_target_list_add_uri_targets(targets, uri_list);
    gtk_target_list_add_text_targets(targets, plain_text);
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0,
                        static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
    gtk_drag_source_set_target_list(box, targets);
    gtk_target_list_unref(targets);

    g_signal_connect(box, "drag-data-get", G_CALLBACK(give_data), &drag);
    g_signal_connect(box, "drag-failed",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer self) -> gboolean {
                         static_cast<Drag*>(self)->failed = true;
                         return TRUE;  // no slide-back animation
                     }),
                     &drag);
    g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer self) {
                         std::printf("%s\n", static_cast<Drag*>(self)->failed ? "refused" : "accepted");
                         std::fflush(stdout);
                         gtk_main_quit();
                     }),
                     &drag);
    g_signal_connect(drag.window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         start_moves(static_cast<Drag*>(self));
                         return FALSE;
                     }),
                     &drag);
    g_timeout_add_seconds(20, +[](gpointer) -> gboolean {
        std::fprintf(stderr, "zozide_drag_source: no drag ended\n");
        std::exit(1);
    }, nullptr);

    gtk_widget_show_all(drag.window);
    gtk_main();
    return 0;
}
