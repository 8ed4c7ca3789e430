// The shell on GTK 3 + WebKitGTK 4.1.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "shell.hpp"

namespace orvane::shell {

namespace {

// The name of the script message channel the bridge script posts to.
constexpr const char* kHandlerName = "orvane";

// Gives back one reference when the owner goes. A GObjectPtr takes over the reference it is handed
// and adds none, so it must be given one that the caller owns, such as the result of a `_new`
// function.
template <typename T>
struct GObjectDeleter {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// For memory that GLib hands over to the caller; g_free() accepts null.
struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

// Writes a number so that it always reads as a fraction or an exponent: 2 gives "2", which has
// neither a point nor an "e", and becomes "2.0"; 1.25 stays as it is, and 1e20 comes out as
// "1e+20" and gets no suffix.
std::string format_double(double v) {
    std::ostringstream s;
    s.precision(15);
    s << v;
    std::string text = s.str();
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Either sign is enough: the preference being set, or a theme name ending in "-dark", such as
// "Adwaita-dark". Without a settings object, as when there is no display, the answer is light.
bool system_prefers_dark() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return false;
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme, nullptr);
    // g_object_get() returns a copy of the string, which this owner frees; `theme` stays valid for
    // the test below because `theme_name` lives to the end of the function.
    GString_ theme_name(theme);
    return prefer_dark || (theme && g_str_has_suffix(theme, "-dark"));
}

class GtkShell;

// One top-level window with its web view. GTK signals arrive in the static handlers, which get the
// object back through `self` and pass events on to the shell as text. The object can outlive its
// GTK window for a short while: after on_destroy() the widget pointers are null and the methods
// that need the window return an error.
class GtkAppWindow final : public Window {
public:
    GtkAppWindow(GtkShell& shell, WindowConfig config);
    ~GtkAppWindow() override;

    const std::string& label() const override { return config_.label; }
    Result<bool> is_visible() const override {
        if (!window_) return Error{"the window is gone"};
        return static_cast<bool>(gtk_widget_get_visible(window_));
    }
    Result<Unit> show() override {
        if (!window_) return Error{"the window is gone"};
        gtk_widget_show(window_);
        return success();
    }
    Result<Unit> hide() override {
        if (!window_) return Error{"the window is gone"};
        gtk_widget_hide(window_);
        return success();
    }
    Result<Unit> focus() override {
        if (!window_) return Error{"the window is gone"};
        gtk_window_present(GTK_WINDOW(window_));
        return success();
    }
    Result<Unit> set_icon(const Icon& icon) override;

    // Needs a live view: `view_` is null once the window has been destroyed, and unlike show() or
    // hide() this does not check.
    void load(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }
#ifdef ORVANE_AUTOMATION
    WebKitWebView* replace_view_for_automation();
#endif

private:
    WebKitWebView* make_view(bool automation);
    void emit(const std::string& description);

    static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self);
    static void on_size_allocate(GtkWidget*, GdkRectangle* allocation, gpointer self);
    static void on_view_close(WebKitWebView* view, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static void on_scale_factor(GObject*, GParamSpec*, gpointer self);
    static void on_theme(GObject*, GParamSpec*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*,
                                     WebKitPolicyDecisionType, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self);
    static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint x, gint y,
                                      GtkSelectionData* data, guint, guint time, gpointer self);
    static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint time,
                                   gpointer self);
    static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint time,
                                 gpointer self);

    GtkShell& shell_;
    WindowConfig config_;
    // Null once on_destroy() has run, which is what the "window is gone" checks rest on. GTK
    // destroys the view along with the window that contains it, so `view_` is cleared at the same
    // moment.
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // Held by the window rather than by the view, so that a replacement view gets the same scripts
    // and the same message handler.
    GObjectPtr<WebKitUserContentManager> content_;
    // The last values reported, in GTK's unscaled units, so that repeated signals with nothing new
    // send no event. The starting values cannot match a real size or a likely position, so the
    // first signal is reported.
    int last_x_ = G_MININT, last_y_ = G_MININT, last_width_ = -1, last_height_ = -1;
    int last_scale_ = 1;
    bool dark_ = false;
    // Ids of the handlers on the GtkSettings object, which is shared and outlives the window; 0
    // means not connected.
    gulong theme_handlers_[2] = {0, 0};
    // File-drag state: set while a drag of files hovers over the view.
    bool drag_inside_ = false;
    // Set from the drop until its data arrives. Both hovering and dropping ask for the same data,
    // and this tells on_drag_data_received() which of the two it is answering.
    bool drop_pending_ = false;
};

// Owns the web context and the windows, and is the meeting point of both directions of traffic:
// window events go out through window_event(), and messages from the pages come in through
// dispatch(). Callbacks hold its bare address, so it must stay where it was built until the
// context and windows are gone.
class GtkShell final : public Shell, public Windows {
public:
    explicit GtkShell(Config config, std::string key)
        : config_(std::move(config)), origin_(orvane::shell::origin(config_)), key_(std::move(key)) {}
    ~GtkShell() override;

    Result<Unit> init();
    int run() override;

    // The pointer is borrowed: it goes stale when the window is destroyed, so look the window up
    // again rather than keep it. With equal labels the earliest window wins.
    Window* find(std::string_view label) override {
        for (auto& w : windows_)
            if (w->label() == label) return w.get();
        return nullptr;
    }
    std::vector<std::string> labels() const override {
        std::vector<std::string> out;
        for (const auto& w : windows_) out.push_back(w->label());
        return out;
    }

    const Config& config() const { return config_; }
    const std::string& app_origin() const { return origin_; }
    const std::string& key() const { return key_; }
    WebKitWebContext* context() const { return context_.get(); }

    void window_event(const std::string& label, const std::string& description) {
        if (config_.on_window_event) config_.on_window_event(WindowEvent{label, description});
    }
    void window_destroyed(GtkAppWindow* window);
    void dispatch(GtkAppWindow& from, const std::string& text, WebKitScriptMessageReply* reply,
                  JSCContext* js);

private:
    static gboolean on_loop_ready(gpointer self);
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
#ifdef ORVANE_AUTOMATION
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer self);
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);
#endif
    void create_windows();

    Config config_;
    // Worked out from `config_` in the constructor's initialiser list, and members are built in
    // the order declared here, so `config_` has to stay above it.
    std::string origin_;
    std::string key_;
    GObjectPtr<WebKitWebsiteDataManager> data_manager_;
    GObjectPtr<WebKitWebContext> context_;
    // Declared after the context, so even plain member destruction would drop the windows before
    // the context their views use.
    std::vector<std::unique_ptr<GtkAppWindow>> windows_;
    bool windows_created_ = false;
    bool quitting_ = false;
};

// ---------------------------------------------------------------- window

GtkAppWindow::GtkAppWindow(GtkShell& shell, WindowConfig config)
    : shell_(shell), config_(std::move(config)), content_(webkit_user_content_manager_new()) {
    // The bridge comes first, so the other document scripts can use it.
    std::vector<std::string> scripts{bridge_script(shell_.key(), kHandlerName)};
    for (const auto& s : shell_.config().document_scripts) scripts.push_back(s);
    // The scripts run only in top-level pages of the app's own origin. The bridge script is built
    // with the run key, so this pattern also keeps that key out of other pages and out of frames.
    const std::string pattern = shell_.app_origin() + "/*";
    const gchar* allow[] = {pattern.c_str(), nullptr};
    for (const auto& source : scripts) {
        WebKitUserScript* script = webkit_user_script_new(
            source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content_.get(), script);
        // The content manager keeps its own reference to the script, so the one from the
        // constructor function is given back here.
        webkit_user_script_unref(script);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(),
                                                                           kHandlerName, nullptr);
    // The part after "::" has to equal kHandlerName, because WebKit emits the signal with the
    // handler's name as its detail. If only one of them changes, messages from the page no longer
    // arrive.
    g_signal_connect(content_.get(), "script-message-with-reply-received::orvane",
                     G_CALLBACK(on_message), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, config_.title.c_str());
    gtk_window_set_default_size(w, config_.width, config_.height);
    gtk_window_set_resizable(w, config_.resizable);
    // One positive minimum is enough to set the hint; the other side is then passed on as
    // configured.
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
        // Two settings decide between dark and light, so both are watched; on_theme() drops a
        // notice that does not change the outcome.
        theme_handlers_[0] = g_signal_connect(
            settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme), this);
        theme_handlers_[1] =
            g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme), this);
    }
    last_scale_ = gtk_widget_get_scale_factor(window_);

    // show() later shows only the window itself, so the view inside must be made visible here even
    // for a window that starts hidden. Hiding the window afterwards leaves the view marked as
    // visible.
    gtk_widget_show_all(window_);
    if (!config_.visible) gtk_widget_hide(window_);
    if (config_.visible && config_.focused) gtk_window_present(w);
}

GtkAppWindow::~GtkAppWindow() {
    // The settings object outlives this window, and its handlers would otherwise be called with a
    // deleted `self`.
    if (GtkSettings* settings = gtk_settings_get_default())
        for (gulong id : theme_handlers_)
            if (id) g_signal_handler_disconnect(settings, id);
    if (window_) {
        // Disconnecting comes before destroying, so on_destroy() does not run and report back to
        // the shell from an object that is already being torn down. When the user has closed the
        // window, on_destroy() has already cleared `window_` and this block is skipped.
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
    }
    g_signal_handlers_disconnect_by_data(content_.get(), this);
}

// Builds a view tied to the shell's context and this window's content manager. The caller must put
// it in a container, which takes ownership of the new widget.
WebKitWebView* GtkAppWindow::make_view(bool automation) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifdef ORVANE_AUTOMATION
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    // Whether a view is under automation can be set only while it is constructed, which is why a
    // session gets a new view instead of a change to the old one.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", shell_.context(), "user-content-manager",
        content_.get(), "settings", settings, "is-controlled-by-automation", automation, nullptr));
    g_object_unref(settings);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
    // Without these handlers, drags stay entirely with the web view's own handling. With them, the
    // handlers still let through any drag that offers no files.
    if (config_.take_file_drops) {
        g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
        g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), this);
        g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
        g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
    }
    return view;
}

#ifdef ORVANE_AUTOMATION
// A WebDriver session drives the real window: its view takes the place of the
// one the window was created with, keeping the window, its events and its
// bridge.
WebKitWebView* GtkAppWindow::replace_view_for_automation() {
    if (view_) {
        // Taking the view out of its container can destroy it, so its signals are cut first. The
        // window holds a single child, so the old view must also leave before the new one is
        // added.
        g_signal_handlers_disconnect_by_data(view_, this);
        gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    }
    view_ = make_view(true);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // The show_all() in the constructor ran before this view existed, so it has to be shown by
    // itself. Nothing is loaded into it here.
    gtk_widget_show(GTK_WIDGET(view_));
    return view_;
}
#endif

Result<Unit> GtkAppWindow::set_icon(const Icon& icon) {
    if (!window_) return Error{"the window is gone"};
    // Sizes are checked for sign first, because a negative one would turn into a huge number in
    // the size_t product. A 32 by 32 icon must bring exactly 32 * 32 * 4 = 4096 bytes; the pixbuf
    // reads that many whatever the buffer holds.
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
        return Error{"the icon is not a whole RGBA image"};
    // g_bytes_new() copies the pixels, so the caller's icon may go as soon as this returns. The
    // pixbuf then holds the copy, and the window holds the pixbuf, through references of their
    // own.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                  icon.height, icon.width * 4);
    g_bytes_unref(bytes);
    if (!pixbuf) return Error{"the icon could not be made into an image"};
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    g_object_unref(pixbuf);
    return success();
}

void GtkAppWindow::emit(const std::string& description) {
    shell_.window_event(config_.label, description);
}

void GtkAppWindow::on_size_allocate(GtkWidget* widget, GdkRectangle* allocation,
                                    gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    // The comparison is in unscaled units, so a change of scale alone sends no Resized;
    // on_scale_factor() reports that case along with the new size.
    if (allocation->width == w->last_width_ && allocation->height == w->last_height_) return;
    w->last_width_ = allocation->width;
    w->last_height_ = allocation->height;
    const int scale = gtk_widget_get_scale_factor(widget);
    // GTK counts in logical units, the event in device pixels: 800 by 600 at scale 2 is reported
    // as 1600 by 1200.
    w->emit("Resized(PhysicalSize { width: " + std::to_string(allocation->width * scale) +
            ", height: " + std::to_string(allocation->height * scale) + " })");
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
    // This signal also comes for a pure change of size, which on_size_allocate() reports, so only
    // a new position counts here.
    if (e->x != w->last_x_ || e->y != w->last_y_) {
        w->last_x_ = e->x;
        w->last_y_ = e->y;
        w->emit("Moved(PhysicalPosition { x: " + std::to_string(e->x * scale) +
                ", y: " + std::to_string(e->y * scale) + " })");
    }
    // FALSE lets GTK go on with its own handling of the event, which keeps the window's size up to
    // date.
    return FALSE;
}

gboolean GtkAppWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    // Only announces the request. Since the handler returns FALSE, GTK goes on to destroy the
    // window, and "Destroyed" follows from on_destroy().
    static_cast<GtkAppWindow*>(self)->emit("CloseRequested");
    return FALSE;  // the log never prevents closing
}

void GtkAppWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    w->emit("Destroyed");
    // The order matters: the disconnect needs the pointer, the pointers must be null before the
    // shell hears of it, and the shell comes last because it gives up its ownership of this object
    // and schedules the deletion.
    g_signal_handlers_disconnect_by_data(w->window_, w);
    w->window_ = nullptr;
    w->view_ = nullptr;
    w->shell_.window_destroyed(w);
}

gboolean GtkAppWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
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
    // The integer scale is compared with the last one reported, so a notice without a real change
    // sends nothing.
    if (scale == w->last_scale_) return;
    w->last_scale_ = scale;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window_), &width, &height);
    // Going from scale 1 to 2 with a window of 800 by 600 reports a factor of "2.0" and a new size
    // of 1600 by 1200.
    w->emit("ScaleFactorChanged { scale_factor: " + format_double(scale) +
            ", new_inner_size: PhysicalSize { width: " + std::to_string(width * scale) +
            ", height: " + std::to_string(height * scale) + " } }");
}

void GtkAppWindow::on_theme(GObject*, GParamSpec*, gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    const bool dark = system_prefers_dark();
    // Compares the outcome, not the settings: with the dark preference on, a change from one theme
    // name to another keeps the answer dark and sends no event. A switch that alters both settings
    // is likewise reported once.
    if (dark == w->dark_) return;
    w->dark_ = dark;
    w->emit(dark ? "ThemeChanged(Dark)" : "ThemeChanged(Light)");
}

gboolean GtkAppWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self) {
    // Other decisions, such as those about responses, carry no navigation action, so they must
    // leave before the cast below. FALSE hands them to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* w = static_cast<GtkAppWindow*>(self);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string url = uri ? uri : "";
    const Navigation verdict = judge_navigation(url, w->shell_.app_origin());
    // Both conditions are needed: one of the app's own addresses that asks for a new window is
    // judged `allow` too, but falls through and is ignored without being opened anywhere.
    if (verdict == Navigation::allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // No second window ever opens, and nothing from elsewhere loads here; an
    // outside address goes to the system's own handler instead.
    webkit_policy_decision_ignore(decision);
    if (verdict == Navigation::open_externally) {
        auto opened = open_with_default_handler(url);
        (void)opened;  // like a link the system cannot open: nothing to show
    }
    return TRUE;
}

// window.open never makes a second window; an outside address it names goes
// to the system's handler like any other.
GtkWidget* GtkAppWindow::on_create(WebKitWebView*, WebKitNavigationAction* action,
                                   gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri && judge_navigation(uri, w->shell_.app_origin()) == Navigation::open_externally) {
        auto opened = open_with_default_handler(uri);
        (void)opened;
    }
    // Null tells WebKit that no view was made for the request, so window.open() gets no window.
    return nullptr;
}

gboolean GtkAppWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    std::string text;
    // A message that is not a string is still dispatched, as an empty text, so that it takes the
    // same path to a reply as any other.
    if (jsc_value_is_string(value)) {
        GString_ s(jsc_value_to_string(value));
        if (s) text = s.get();
    }
    w->shell_.dispatch(*w, text, reply, jsc_value_get_context(value));
    // TRUE tells WebKit that the reply is taken care of, even though it may be sent later through
    // the responder.
    return TRUE;
}

namespace {

bool offers_files(GdkDragContext* context) {
    // The list belongs to the drag context and is not freed here, while each atom name is a new
    // string that is.
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
        GString_ name(gdk_atom_name(GDK_POINTER_TO_ATOM(t->data)));
        if (name && std::strcmp(name.get(), "text/uri-list") == 0) return true;
    }
    return false;
}

// Turns the dropped URIs into a list of quoted local paths: two files give ["/tmp/a", "/tmp/b"]. A
// URI that is no local file is skipped, and no data at all gives [].
std::string drop_paths(GtkSelectionData* data) {
    std::string out = "[";
    gchar** uris = gtk_selection_data_get_uris(data);
    bool first = true;
    for (gchar** u = uris; u && *u; ++u) {
        GString_ path(g_filename_from_uri(*u, nullptr, nullptr));
        if (!path) continue;
        if (!first) out += ", ";
        // File names on Linux need not be valid UTF-8, and by default the JSON writer throws on
        // such bytes; `replace` puts a substitute character in their place.
        out += Json(std::string(path.get())).dump(-1, ' ', false, Json::error_handler_t::replace);
        // Cleared only after a path has been written, so a skipped first entry leaves no leading
        // comma.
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
        // The paths are not known yet while hovering, so the first motion asks for them and sends
        // no event itself; on_drag_data_received() reports Enter when they arrive. Later motions
        // report Over.
        gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    } else {
        w->emit("DragDrop(Over { position: " + position(x, y) + " })");
    }
    // Tells the source that a copy would be accepted here; TRUE then claims the position and keeps
    // the view's own handler from answering as well.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void GtkAppWindow::on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint,
                                 gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    if (!offers_files(context) || !w->drag_inside_) return;
    // The signal has no return value to claim it with, so stopping the emission is what keeps the
    // web view's own handler from seeing the end of a drag it was never shown.
    g_signal_stop_emission_by_name(widget, "drag-leave");
    w->drag_inside_ = false;
    // While a drop waits for its data the drag has not been abandoned, so no Leave is sent; the
    // Drop event closes the sequence.
    if (!w->drop_pending_) w->emit("DragDrop(Leave)");
}

gboolean GtkAppWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                    guint time, gpointer self) {
    if (!offers_files(context)) return FALSE;
    auto* w = static_cast<GtkAppWindow*>(self);
    // Must be set before the data is requested, since the answer is read according to this flag.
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
        // Ends the drag for the source: success, and FALSE so that it does not delete the files it
        // offered. The Enter case must not do this, as the drag is still going on.
        gtk_drag_finish(context, TRUE, FALSE, time);
    } else {
        w->emit("DragDrop(Enter { paths: " + paths + ", position: " + position(x, y) + " })");
    }
}

// ---------------------------------------------------------------- shell

GtkShell::~GtkShell() {
    // From here on window_destroyed() returns at once, so nothing alters the list while it is
    // being cleared or tries to quit a loop that has ended.
    quitting_ = true;
    windows_.clear();
}

Result<Unit> GtkShell::init() {
    if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open a display"};

#ifndef ORVANE_AUTOMATION
    // The program users run opens no inspector or remote-control port,
    // whatever its environment asks of the web engine.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
#endif

    // Website data and cache each get a folder named after the identifier, so changing the
    // identifier leaves stored data behind in the old folder.
    GString_ data_dir(g_build_filename(g_get_user_data_dir(), config_.identifier.c_str(), nullptr));
    GString_ cache_dir(
        g_build_filename(g_get_user_cache_dir(), config_.identifier.c_str(), nullptr));
    data_manager_.reset(webkit_website_data_manager_new("base-data-directory", data_dir.get(),
                                                        "base-cache-directory", cache_dir.get(),
                                                        nullptr));
    context_.reset(webkit_web_context_new_with_website_data_manager(data_manager_.get()));
    if (!context_) return Error{"the web context could not be created"};

    webkit_web_context_register_uri_scheme(context_.get(), config_.scheme.c_str(),
                                           on_scheme_request, this, nullptr);

#ifdef ORVANE_AUTOMATION
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(context_.get(), "automation-started", G_CALLBACK(on_automation_started),
                     this);
#endif
    return success();
}

int GtkShell::run() {
    // Queued before the loop starts and run by it, so the windows are created, and can be closed,
    // while there is a loop to quit.
    g_idle_add(on_loop_ready, this);
    gtk_main();
    return 0;
}

gboolean GtkShell::on_loop_ready(gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    shell->create_windows();
    return G_SOURCE_REMOVE;
}

void GtkShell::create_windows() {
    // Both the idle callback and an automation session can come here, in either order; the flag
    // makes sure the windows and setup happen once.
    if (windows_created_) return;
    windows_created_ = true;
    for (const WindowConfig& wc : config_.windows) {
        windows_.push_back(std::make_unique<GtkAppWindow>(*this, wc));
        // The path is joined to the origin as it stands, so it has to bring its own leading slash.
        windows_.back()->load(origin_ + wc.path);
    }
    if (config_.setup) config_.setup(*this);
}

void GtkShell::window_destroyed(GtkAppWindow* window) {
    if (quitting_) return;
    // The window object may still be on the stack of its own signal handler,
    // so it is released once that handler has returned.
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        if (it->get() == window) {
            // Taken out of the list at once, so find() and labels() no longer see it, but deleted
            // only from the idle callback, which is now its sole owner.
            GtkAppWindow* released = it->release();
            windows_.erase(it);
            g_idle_add(
                [](gpointer p) -> gboolean {
                    delete static_cast<GtkAppWindow*>(p);
                    return G_SOURCE_REMOVE;
                },
                released);
            break;
        }
    }
    if (windows_.empty()) gtk_main_quit();
}

void GtkShell::dispatch(GtkAppWindow& from, const std::string& text,
                        WebKitScriptMessageReply* reply, JSCContext* js) {
    // The answer may come after the signal handler has returned, so the reply and the script
    // context are each held by a reference until then.
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    Responder responder([reply, js](bool ok, const Json& value) {
        const std::string encoded = encode_reply(ok, value);
        JSCValue* result = jsc_value_new_string(js, encoded.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
        // Both references are given back with the answer, so this callback may run only once; if
        // it never ran, they would stay held and the page would get no reply from it.
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    });

    deliver(text, key_, from.label(), std::move(responder), config_.on_call, *this,
            config_.on_document_ready);
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // Stands unless every test below passes: the address parses, the host matches in any letter
    // case, no port is given and there is something to serve from.
    SchemeResponse answer{404, "text/plain", "not found"};

    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // The flag leaves percent signs undecoded, so `serve` gets "/a%20b" just as it was requested.
    // Only the path is passed on; a query or fragment is dropped.
    GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr) : nullptr;
    if (parsed) {
        const char* host = g_uri_get_host(parsed);
        if (host && g_ascii_strcasecmp(host, shell->config_.host.c_str()) == 0 &&
            g_uri_get_port(parsed) == -1 && shell->config_.serve)
            answer = shell->config_.serve(g_uri_get_path(parsed));
        g_uri_unref(parsed);
    }

    // The bytes are a copy, so the response can be read after `answer` has gone at the end of this
    // function.
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, answer.status,
                                          answer.status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, answer.mime_type.c_str());
    // Without the header, fetch() from the document sees no content type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer.mime_type.c_str());
    // Takes ownership of the headers, which is why they are missing from the releases below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

#ifdef ORVANE_AUTOMATION
void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell->config_.application_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    // Parts that are not there keep their zero: "1.4" gives 1, 4, 0. Reading stops at the first
    // text that does not fit, so "1.4.2-rc" gives 1, 4, 2.
    std::sscanf(shell->config_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

WebKitWebView* GtkShell::on_create_web_view(WebKitAutomationSession*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // The session may ask for its view before the idle callback has run, so the windows are made
    // now if need be. The session then gets the first window; without any window it gets no view.
    shell->create_windows();
    if (shell->windows_.empty()) return nullptr;
    return shell->windows_.front()->replace_view_for_automation();
}
#endif

}  // namespace

Result<std::unique_ptr<Shell>> create(Config config) {
    auto key = make_run_key();
    if (!key) return key.error();
    // The shell is on the heap before init() hands its address to callbacks, and returning it
    // moves only the pointer. If init() fails, the half-built shell is destroyed here and the
    // caller gets the error.
    auto shell = std::make_unique<GtkShell>(std::move(config), std::move(key.value()));
    if (auto ok = shell->init(); !ok) return ok.error();
    return std::unique_ptr<Shell>(std::move(shell));
}

Result<std::string> make_run_key() {
    unsigned char bits[16];
    std::size_t filled = 0;
    while (filled < sizeof bits) {
        const ssize_t n = getrandom(bits + filled, sizeof bits - filled, 0);
        if (n < 0) {
            // A signal arriving during the call is no failure, so the same request is made again;
            // any other error ends the attempt, and no key is made from a partly filled buffer.
            if (errno == EINTR) continue;
            return Error{std::string("getrandom: ") + std::strerror(errno)};
        }
        filled += static_cast<std::size_t>(n);
    }
    return run_key_text(bits);
}

Result<Unit> open_with_default_handler(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        // The text is copied before the error that holds it is cleared. Without an error object,
        // the message names the address instead.
        std::string message = error ? error->message : "no handler for " + url;
        g_clear_error(&error);
        return Error{message};
    }
    return success();
}

}  // namespace orvane::shell
