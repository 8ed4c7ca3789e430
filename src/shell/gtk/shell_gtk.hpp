#pragma once

// The shell on GTK 3 + WebKitGTK 4.1, shared by its files: shell.cpp (start,
// loop, windows), window.cpp (the window and its events), navigation.cpp
// (what may load), scheme.cpp (the document's requests), bridge.cpp (the
// transport), drag_drop.cpp (file drops) and automation.cpp (WebDriver).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "font_stacks.hpp"
#include "shell.hpp"

namespace orvane::shell::gtk {

// The name of the script message channel the bridge script posts to.
inline constexpr const char* kHandlerName = "orvane";

// A GObject reference held by a member. Locals use GLib's g_autoptr and
// g_autofree, which only an automatic variable can carry.
template <typename T>
struct GObjectDeleter {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

class GtkShell;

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
    Result<Unit> request_attention() override;
    Result<std::optional<std::string>> choose_file(const FileDialog& dialog) override;

    void load(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }

    // The document reported ready: from now on, closing waits for it.
    void document_ready() { document_ready_ = true; }
    // The document has done what it had to before the window closes.
    void document_closed();
#ifdef ORVANE_AUTOMATION
    WebKitWebView* replace_view_for_automation();
    // A test answers the file chooser: it is shown, given the folder in
    // ORVANE_AUTOMATION_SAVE_FOLDER (save) or the file in
    // ORVANE_AUTOMATION_OPEN_FILE (open), and accepted as a user would.
    static void answer_for_automation(GtkFileChooserNative* chooser, bool save);
#endif

private:
    WebKitWebView* make_view(bool automation);
    void emit(const std::string& description);
    void connect_file_drops(WebKitWebView* view);
    // Asks the document to get ready for the window to close; false when
    // there is no document to wait for and the window may close at once.
    bool hold_close();
    static gboolean on_close_wait_over(gpointer self);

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
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GObjectPtr<WebKitUserContentManager> content_;
    int last_x_ = G_MININT, last_y_ = G_MININT, last_width_ = -1, last_height_ = -1;
    int last_scale_ = 1;
    bool dark_ = false;
    gulong theme_handlers_[2] = {0, 0};
    bool document_ready_ = false;
    guint close_wait_ = 0;  // the source that closes the window, once asked to
    // The drag last seen over the view, and whose it is: a drag that names
    // local files is the window's; one that offers only links or text is the
    // document's. Which it is shows only in its data, so the first motion
    // asks for the URI list (`probe_pending_`) before the drag goes anywhere.
    enum class DragOwner { unknown, window, document };
    GObjectPtr<GdkDragContext> drag_;
    DragOwner drag_owner_ = DragOwner::unknown;
    bool probe_pending_ = false;
    bool drag_inside_ = false;  // a file drag hovers over the view
    bool drop_pending_ = false;
};

class GtkShell final : public Shell, public Windows {
public:
    explicit GtkShell(Config config, std::string key)
        : config_(std::move(config)), origin_(orvane::shell::origin(config_)), key_(std::move(key)) {}
    ~GtkShell() override;

    Result<Unit> init();
    int run() override;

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
    void open_externally(const std::string& url) {
        if (config_.open_externally) return config_.open_externally(url);
        auto opened = open_with_default_handler(url);
        (void)opened;  // like a link the system cannot open: nothing to show
    }
    void window_destroyed(GtkAppWindow* window);
    void dispatch(GtkAppWindow& from, const std::string& text, WebKitScriptMessageReply* reply,
                  JSCContext* js);

private:
    static gboolean on_loop_ready(gpointer self);
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
#ifdef ORVANE_AUTOMATION
    void allow_automation();
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer self);
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);
#endif
    void create_windows();

    Config config_;
    std::string origin_;
    std::string key_;
    GObjectPtr<WebKitWebsiteDataManager> data_manager_;
    GObjectPtr<WebKitWebContext> context_;
    FontStacks fonts_;
    std::vector<std::unique_ptr<GtkAppWindow>> windows_;
    bool windows_created_ = false;
    bool quitting_ = false;
};

}  // namespace orvane::shell::gtk
