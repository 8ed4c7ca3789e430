// Files dragged onto the window are taken by the window and reported as
// DragDrop events; text and links dragged in stay with the document.

#include <cstring>

#include "shell_gtk.hpp"

namespace orvane::shell::gtk {

void GtkAppWindow::connect_file_drops(WebKitWebView* view) {
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
}

namespace {

bool offers_files(GdkDragContext* context) {
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
        GString_ name(gdk_atom_name(GDK_POINTER_TO_ATOM(t->data)));
        if (name && std::strcmp(name.get(), "text/uri-list") == 0) return true;
    }
    return false;
}

std::string drop_paths(GtkSelectionData* data) {
    std::string out = "[";
    gchar** uris = gtk_selection_data_get_uris(data);
    bool first = true;
    for (gchar** u = uris; u && *u; ++u) {
        GString_ path(g_filename_from_uri(*u, nullptr, nullptr));
        if (!path) continue;
        if (!first) out += ", ";
        out += Json(std::string(path.get())).dump(-1, ' ', false, Json::error_handler_t::replace);
        first = false;
    }
    g_strfreev(uris);
    return out + "]";
}

std::string position(int x, int y) {
    return "PhysicalPosition { x: " + std::to_string(x) + ", y: " + std::to_string(y) + " }";
}

}  // namespace

gboolean GtkAppWindow::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                      guint time, gpointer self) {
    if (!offers_files(context)) return FALSE;  // text and links stay with the document
    auto* w = static_cast<GtkAppWindow*>(self);
    if (!w->drag_inside_) {
        w->drag_inside_ = true;
        gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    } else {
        w->emit("DragDrop(Over { position: " + position(x, y) + " })");
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void GtkAppWindow::on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint,
                                 gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    if (!offers_files(context) || !w->drag_inside_) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    w->drag_inside_ = false;
    if (!w->drop_pending_) w->emit("DragDrop(Leave)");
}

gboolean GtkAppWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                    guint time, gpointer self) {
    if (!offers_files(context)) return FALSE;
    auto* w = static_cast<GtkAppWindow*>(self);
    w->drop_pending_ = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

void GtkAppWindow::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x,
                                         gint y, GtkSelectionData* data, guint, guint time,
                                         gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    if (!offers_files(context)) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    const std::string paths = drop_paths(data);
    if (w->drop_pending_) {
        w->drop_pending_ = false;
        w->drag_inside_ = false;
        w->emit("DragDrop(Drop { paths: " + paths + ", position: " + position(x, y) + " })");
        gtk_drag_finish(context, TRUE, FALSE, time);
    } else {
        w->emit("DragDrop(Enter { paths: " + paths + ", position: " + position(x, y) + " })");
    }
}

}  // namespace orvane::shell::gtk
