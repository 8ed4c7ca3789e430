// A drag source for end-to-end tests: drags a link or a file onto a point of
// the screen as a user's pointer would, through the X server's test
// extension, since no input a test can send through WebDriver starts a drag
// between programs.
//
//   drag_source link|file URI FROM_X FROM_Y TO_X TO_Y
//
// "link" offers the URI as a browser does (a URI list and plain text); "file"
// as a file manager does (a URI list only). Exits 0 once the drag has ended.

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Drag {
    bool link = false;
    std::string uri;
    int from_x = 0, from_y = 0, to_x = 0, to_y = 0;
    int step = 0;
    bool ended = false;
};

constexpr int kSteps = 30;

Display* display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

void move_to(int x, int y) {
    XTestFakeMotionEvent(display(), -1, x, y, CurrentTime);
    XFlush(display());
}

gboolean release(gpointer) {
    XTestFakeButtonEvent(display(), 1, False, CurrentTime);
    XFlush(display());
    return G_SOURCE_REMOVE;
}

gboolean next_step(gpointer p) {
    auto* drag = static_cast<Drag*>(p);
    ++drag->step;
    move_to(drag->from_x + (drag->to_x - drag->from_x) * drag->step / kSteps,
            drag->from_y + (drag->to_y - drag->from_y) * drag->step / kSteps);
    if (drag->step < kSteps) return G_SOURCE_CONTINUE;
    // A few more motions over the target, as a hand never holds still.
    for (int i = 0; i < 3; ++i) move_to(drag->to_x + (i % 2), drag->to_y);
    g_timeout_add(400, release, nullptr);
    return G_SOURCE_REMOVE;
}

gboolean press(gpointer p) {
    auto* drag = static_cast<Drag*>(p);
    move_to(drag->from_x, drag->from_y);
    XTestFakeButtonEvent(display(), 1, True, CurrentTime);
    XFlush(display());
    g_timeout_add(40, next_step, drag);
    return G_SOURCE_REMOVE;
}

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint,
                 gpointer p) {
    auto* drag = static_cast<Drag*>(p);
    if (info == 0) {
        gchar* uris[] = {const_cast<gchar*>(drag->uri.c_str()), nullptr};
        gtk_selection_data_set_uris(data, uris);
    } else {
        gtk_selection_data_set_text(data, drag->uri.c_str(), -1);
    }
}

void on_drag_end(GtkWidget*, GdkDragContext*, gpointer p) {
    static_cast<Drag*>(p)->ended = true;
    gtk_main_quit();
}

gboolean give_up(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 7) return 2;
    Drag drag;
    drag.link = std::strcmp(argv[1], "link") == 0;
    drag.uri = argv[2];
    drag.from_x = std::atoi(argv[3]);
    drag.from_y = std::atoi(argv[4]);
    drag.to_x = std::atoi(argv[5]);
    drag.to_y = std::atoi(argv[6]);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 60, 60);
    gtk_window_move(GTK_WINDOW(window), drag.from_x - 30, drag.from_y - 30);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);

    GtkTargetEntry targets[] = {
        {const_cast<gchar*>("text/uri-list"), 0, 0},
        {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 1},
        {const_cast<gchar*>("UTF8_STRING"), 0, 1},
    };
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, drag.link ? 3 : 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_data_get), &drag);
    g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), &drag);

    gtk_widget_show_all(window);
    g_timeout_add(500, press, &drag);
    g_timeout_add(20000, give_up, nullptr);
    gtk_main();
    return drag.ended ? 0 : 1;
}
