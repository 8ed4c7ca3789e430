// Files dragged onto the window are taken by the window and reported as
// DragDrop events; text and links dragged in (a link from a browser offers a
// URI list too) go to the document.

#include <cstring>
#include <string>
#include <vector>

#include "shell_gtk.hpp"

namespace orvane::shell::gtk {

void GtkAppWindow::connect_file_drops(WebKitWebView* view) {
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
}

namespace {

bool offers_uris(GdkDragContext* context) {
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
        g_autofree gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
        if (name && std::strcmp(name, "text/uri-list") == 0) return true;
    }
    return false;
}

// The local files a URI list names; links elsewhere name none.
std::vector<std::string> local_paths(GtkSelectionData* data) {
    std::vector<std::string> paths;
    g_auto(GStrv) uris = gtk_selection_data_get_uris(data);
    for (gchar** u = uris; u && *u; ++u) {
        g_autofree gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
        if (path) paths.emplace_back(path);
    }
    return paths;
}

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

}  // namespace

gboolean GtkAppWindow::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                      guint time, gpointer self) {
    if (!offers_uris(context)) return FALSE;  // plain text stays with the document
    auto* w = static_cast<GtkAppWindow*>(self);
    if (w->drag_.get() != context) {
        w->drag_.reset(GDK_DRAG_CONTEXT(g_object_ref(context)));
        w->drag_owner_ = DragOwner::unknown;
        w->drag_inside_ = false;
        w->drop_pending_ = false;
    }
    switch (w->drag_owner_) {
        case DragOwner::document:
            return FALSE;
        case DragOwner::unknown:
            if (!w->probe_pending_) {
                w->probe_pending_ = true;
                gtk_drag_get_data(widget, context, uri_list(), time);
            }
            gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
            return TRUE;
        case DragOwner::window:
            if (!w->drag_inside_) {
                // Entering again: the Enter event names the paths once more.
                w->drag_inside_ = true;
                w->probe_pending_ = true;
                gtk_drag_get_data(widget, context, uri_list(), time);
            } else {
                w->emit(drag_over_event(x, y));
            }
            gdk_drag_status(context, GDK_ACTION_COPY, time);
            return TRUE;
    }
    return FALSE;
}

void GtkAppWindow::on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint,
                                 gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    if (w->drag_.get() != context || w->drag_owner_ != DragOwner::window || !w->drag_inside_)
        return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    w->drag_inside_ = false;
    if (!w->drop_pending_) w->emit("DragDrop(Leave)");
}

gboolean GtkAppWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                    guint time, gpointer self) {
    if (!offers_uris(context)) return FALSE;
    auto* w = static_cast<GtkAppWindow*>(self);
    if (w->drag_.get() != context) {
        w->drag_.reset(GDK_DRAG_CONTEXT(g_object_ref(context)));
        w->drag_owner_ = DragOwner::unknown;
    }
    if (w->drag_owner_ == DragOwner::document) return FALSE;
    w->drop_pending_ = true;
    w->probe_pending_ = true;
    gtk_drag_get_data(widget, context, uri_list(), time);
    return TRUE;
}

void GtkAppWindow::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x,
                                         gint y, GtkSelectionData* data, guint, guint time,
                                         gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    // Data the web view asked for itself goes on to it.
    if (w->drag_.get() != context || !w->probe_pending_) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    w->probe_pending_ = false;
    const std::vector<std::string> paths = local_paths(data);
    if (w->drag_owner_ == DragOwner::unknown)
        w->drag_owner_ = paths.empty() ? DragOwner::document : DragOwner::window;
    if (w->drag_owner_ == DragOwner::document) {
        // Dropped before its owner was known: the document never saw it.
        if (w->drop_pending_) {
            w->drop_pending_ = false;
            gtk_drag_finish(context, FALSE, FALSE, time);
        }
        return;
    }
    if (w->drop_pending_) {
        w->drop_pending_ = false;
        w->drag_inside_ = false;
        w->emit(drop_event(paths, x, y));
        gtk_drag_finish(context, TRUE, FALSE, time);
    } else {
        w->drag_inside_ = true;
        w->emit(drag_enter_event(paths, x, y));
    }
}

}  // namespace orvane::shell::gtk
