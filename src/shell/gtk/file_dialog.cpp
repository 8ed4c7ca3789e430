#include "shell_gtk.hpp"

namespace orvane::shell::gtk {

Result<std::optional<std::string>> GtkAppWindow::choose_file(const FileDialog& dialog) {
    if (!window_) return Error{"the window is gone"};
    const bool save = dialog.kind == FileDialog::Kind::save;
    // The portal's dialog where the desktop has one (sandboxes, other
    // desktops' own choosers), GTK's own otherwise.
    GObjectPtr<GtkFileChooserNative> chooser(gtk_file_chooser_native_new(
        dialog.title.c_str(), GTK_WINDOW(window_),
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr));
    auto* files = GTK_FILE_CHOOSER(chooser.get());
    gtk_file_chooser_set_local_only(files, TRUE);
    if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
        gtk_file_chooser_set_current_name(files, dialog.suggested_name.c_str());
    }
    for (const FileFilter& f : dialog.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        gtk_file_filter_add_pattern(filter, f.pattern.c_str());
        gtk_file_chooser_add_filter(files, filter);  // takes the floating reference
    }
#ifdef ORVANE_AUTOMATION
    answer_for_automation(chooser.get(), save);
#endif
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser.get()));
    if (response != GTK_RESPONSE_ACCEPT) return std::optional<std::string>{};
    g_autofree char* path = gtk_file_chooser_get_filename(files);
    if (!path) return Error{"the file chosen is not on this computer"};
    return std::optional<std::string>(path);
}

}  // namespace orvane::shell::gtk
