// The native window, its web view and the window events it reports.

#include "shell_gtk.hpp"

namespace orvane::shell::gtk {

namespace {

bool system_prefers_dark() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return false;
    gboolean prefer_dark = FALSE;
    g_autofree gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme, nullptr);
    return prefer_dark || (theme && g_str_has_suffix(theme, "-dark"));
}


}  // namespace

GtkAppWindow::GtkAppWindow(GtkShell& shell, WindowConfig config)
    : shell_(shell), config_(std::move(config)), content_(webkit_user_content_manager_new()) {
    // The bridge comes first, so the other document scripts can use it.
    std::vector<std::string> scripts{bridge_script(shell_.key(), kHandlerName)};
    for (const auto& s : shell_.config().document_scripts) scripts.push_back(s);
    const std::string pattern = shell_.app_origin() + "/*";
    const gchar* allow[] = {pattern.c_str(), nullptr};
    for (const auto& source : scripts) {
        g_autoptr(WebKitUserScript) script = webkit_user_script_new(
            source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content_.get(), script);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(),
                                                                           kHandlerName, nullptr);
    g_signal_connect(content_.get(), "script-message-with-reply-received::orvane",
                     G_CALLBACK(on_message), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, config_.title.c_str());
    gtk_window_set_default_size(w, config_.width, config_.height);
    gtk_window_set_resizable(w, config_.resizable);
    if (config_.min_width > 0 || config_.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = config_.min_width;
        hints.min_height = config_.min_height;
        gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }

    view_ = make_view(false);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "size-allocate", G_CALLBACK(on_size_allocate), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale_factor), this);
    if (GtkSettings* settings = gtk_settings_get_default()) {
        dark_ = system_prefers_dark();
        theme_handlers_[0] = g_signal_connect(
            settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme), this);
        theme_handlers_[1] =
            g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme), this);
    }
    last_scale_ = gtk_widget_get_scale_factor(window_);

    gtk_widget_show_all(window_);
    if (!config_.visible) gtk_widget_hide(window_);
    if (config_.visible && config_.focused) gtk_window_present(w);
}

GtkAppWindow::~GtkAppWindow() {
    if (close_wait_) g_source_remove(close_wait_);
    if (GtkSettings* settings = gtk_settings_get_default())
        for (gulong id : theme_handlers_)
            if (id) g_signal_handler_disconnect(settings, id);
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
    }
    g_signal_handlers_disconnect_by_data(content_.get(), this);
}

WebKitWebView* GtkAppWindow::make_view(bool automation) {
    g_autoptr(WebKitSettings) settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifdef ORVANE_AUTOMATION
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", shell_.context(), "user-content-manager",
        content_.get(), "settings", settings, "is-controlled-by-automation", automation, nullptr));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
    if (config_.take_file_drops) connect_file_drops(view);
    return view;
}

Result<Unit> GtkAppWindow::set_icon(const Icon& icon) {
    if (!window_) return Error{"the window is gone"};
    if (auto whole = check_icon(icon); !whole) return whole;
    g_autoptr(GBytes) bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    if (!pixbuf) return Error{"the icon could not be made into an image"};
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    return success();
}

Result<Unit> GtkAppWindow::request_attention() {
    if (!window_) return Error{"the window is gone"};
    if (!gtk_window_is_active(GTK_WINDOW(window_)))
        gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE);
    return success();
}

void GtkAppWindow::emit(const std::string& description) {
    shell_.window_event(config_.label, description);
}

void GtkAppWindow::on_size_allocate(GtkWidget* widget, GdkRectangle* allocation,
                                    gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    if (allocation->width == w->last_width_ && allocation->height == w->last_height_) return;
    w->last_width_ = allocation->width;
    w->last_height_ = allocation->height;
    const int scale = gtk_widget_get_scale_factor(widget);
    w->emit(resized_event(allocation->width * scale, allocation->height * scale));
}

// Only a WebDriver session may close the window from inside the page; the
// document's own window.close() is ignored.
void GtkAppWindow::on_view_close(WebKitWebView* view, gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    if (w->window_ && webkit_web_view_is_controlled_by_automation(view))
        gtk_window_close(GTK_WINDOW(w->window_));
}

gboolean GtkAppWindow::on_configure(GtkWidget* widget, GdkEventConfigure* e, gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    const int scale = gtk_widget_get_scale_factor(widget);
    if (e->x != w->last_x_ || e->y != w->last_y_) {
        w->last_x_ = e->x;
        w->last_y_ = e->y;
        w->emit(moved_event(e->x * scale, e->y * scale));
    }
    return FALSE;
}

// The log never prevents closing; the document may put it off for a moment,
// to store what it holds (the web view goes with the window, and with it
// any write still under way).
gboolean GtkAppWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    w->emit("CloseRequested");
    return w->hold_close() ? TRUE : FALSE;
}

bool GtkAppWindow::hold_close() {
    if (close_wait_) return true;  // asked already; the wait is bounded
    if (!document_ready_ || !view_) return false;
    webkit_web_view_evaluate_javascript(view_, close_request_script().c_str(), -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    close_wait_ = g_timeout_add(kCloseWaitMs, on_close_wait_over, this);
    return true;
}

void GtkAppWindow::document_closed() {
    if (!close_wait_) return;  // no close was asked for
    // Not from inside the web view's own message handler.
    g_source_remove(close_wait_);
    close_wait_ = g_idle_add(on_close_wait_over, this);
}

gboolean GtkAppWindow::on_close_wait_over(gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    w->close_wait_ = 0;
    if (w->window_) gtk_widget_destroy(w->window_);
    return G_SOURCE_REMOVE;
}

void GtkAppWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    w->emit("Destroyed");
    g_signal_handlers_disconnect_by_data(w->window_, w);
    w->window_ = nullptr;
    w->view_ = nullptr;
    w->shell_.window_destroyed(w);
}

gboolean GtkAppWindow::on_focus_in(GtkWidget* widget, GdkEvent*, gpointer self) {
    // The hint has done its work once the user is here; desktops expect the
    // program to take it back.
    gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
    static_cast<GtkAppWindow*>(self)->emit("Focused(true)");
    return FALSE;
}

gboolean GtkAppWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkAppWindow*>(self)->emit("Focused(false)");
    return FALSE;
}

void GtkAppWindow::on_scale_factor(GObject*, GParamSpec*, gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    if (!w->window_) return;
    const int scale = gtk_widget_get_scale_factor(w->window_);
    if (scale == w->last_scale_) return;
    w->last_scale_ = scale;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window_), &width, &height);
    w->emit(scale_factor_event(scale, width * scale, height * scale));
}

void GtkAppWindow::on_theme(GObject*, GParamSpec*, gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    const bool dark = system_prefers_dark();
    if (dark == w->dark_) return;
    w->dark_ = dark;
    w->emit(dark ? "ThemeChanged(Dark)" : "ThemeChanged(Light)");
}

}  // namespace orvane::shell::gtk
