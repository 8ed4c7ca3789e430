// WebDriver automation, in the test build only.

#ifdef ORVANE_AUTOMATION

#include <cstdio>
#include <cstdlib>

#include "shell_gtk.hpp"

namespace orvane::shell::gtk {

// A WebDriver session drives the real window: its view takes the place of the
// one the window was created with, keeping the window, its events and its
// bridge.
WebKitWebView* GtkAppWindow::replace_view_for_automation() {
    if (view_) {
        g_signal_handlers_disconnect_by_data(view_, this);
        gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    }
    view_ = make_view(true);
    document_ready_ = false;  // until the new view's document says so
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    return view_;
}

void GtkShell::allow_automation() {
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(context_.get(), "automation-started", G_CALLBACK(on_automation_started),
                     this);
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell->config_.application_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(shell->config_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

WebKitWebView* GtkShell::on_create_web_view(WebKitAutomationSession*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    shell->create_windows();
    if (shell->windows_.empty()) return nullptr;
    return shell->windows_.front()->replace_view_for_automation();
}

void GtkAppWindow::answer_for_automation(GtkFileChooserNative* chooser, bool save) {
    const char* answer = std::getenv(save ? "ORVANE_AUTOMATION_SAVE_FOLDER" : "ORVANE_AUTOMATION_OPEN_FILE");
    if (!answer || !*answer) return;
    auto* files = GTK_FILE_CHOOSER(chooser);
    if (save) {
        gtk_file_chooser_set_current_folder(files, answer);
    } else {
        gtk_file_chooser_set_filename(files, answer);
    }
    // Once the chooser is up, as a user who clicks its button.
    g_timeout_add(
        500,
        [](gpointer p) -> gboolean {
            g_signal_emit_by_name(p, "response", GTK_RESPONSE_ACCEPT);
            g_object_unref(p);
            return G_SOURCE_REMOVE;
        },
        g_object_ref(chooser));
}

}  // namespace orvane::shell::gtk

#endif  // ORVANE_AUTOMATION
