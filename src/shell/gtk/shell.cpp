// The GTK shell: start, event loop, the windows of the configuration.

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "shell_gtk.hpp"

namespace orvane::shell::gtk {

GtkShell::~GtkShell() {
    quitting_ = true;
    // The windows hold a reference to this shell, so they go while all its members still stand;
    // `quitting_` keeps window_destroyed() from touching the list meanwhile.
    windows_.clear();
}

Result<Unit> GtkShell::init() {
    // Before anything else, so that it is done by the time the document is
    // asked for.
    if (config_.serve && !config_.windows.empty()) {
        // The lambda holds a copy of `serve` and nothing of the shell, since it runs on the thread
        // FontStacks starts. `serve` is thus called from there as well as for page requests. Only
        // the first window's document is read for its style sheets.
        fonts_.start(
            [serve = config_.serve](std::string_view path) {
                SchemeResponse answer = serve(path);
                // Any other status becomes an empty text, so an error page is not read as a style
                // sheet.
                return answer.status == 200 ? std::move(answer.body) : std::string{};
            },
            config_.windows.front().path);
    }
    if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open a display"};

#ifndef ORVANE_AUTOMATION
    // The program users run opens no inspector or remote-control port,
    // whatever its environment asks of the web engine.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
#endif

    g_autofree gchar* data_dir =
        g_build_filename(g_get_user_data_dir(), config_.identifier.c_str(), nullptr);
    g_autofree gchar* cache_dir =
        g_build_filename(g_get_user_cache_dir(), config_.identifier.c_str(), nullptr);
    data_manager_.reset(webkit_website_data_manager_new("base-data-directory", data_dir,
                                                        "base-cache-directory", cache_dir,
                                                        nullptr));
    context_.reset(webkit_web_context_new_with_website_data_manager(data_manager_.get()));
    if (!context_) return Error{"the web context could not be created"};

    // The scheme keeps `this` as a bare pointer, so the shell must not change its address;
    // create() moves only the unique_ptr around it.
    webkit_web_context_register_uri_scheme(context_.get(), config_.scheme.c_str(),
                                           on_scheme_request, this, nullptr);

#ifdef ORVANE_AUTOMATION
    allow_automation();
#endif
    return success();
}

int GtkShell::run() {
    // The windows are made from inside the loop, so that gtk_main_quit() in window_destroyed() has
    // a running loop to end.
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
    if (windows_created_) return;
    windows_created_ = true;
    for (const WindowConfig& wc : config_.windows) {
        windows_.push_back(std::make_unique<GtkAppWindow>(*this, wc));
        windows_.back()->load(origin_ + wc.path);
    }
    // Setup runs when the whole list is filled, so it can look up each window; their pages have
    // only begun to load.
    if (config_.setup) config_.setup(*this);
}

void GtkShell::window_destroyed(GtkAppWindow* window) {
    if (quitting_) return;
    // The window object may still be on the stack of its own signal handler,
    // so it is released once that handler has returned.
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        if (it->get() == window) {
            // Erasing a unique_ptr that still holds the window would delete it on the spot, hence
            // the release first.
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

}  // namespace orvane::shell::gtk

namespace orvane::shell {

using gtk::GtkShell;

Result<std::unique_ptr<Shell>> create(Config config) {
    auto key = make_run_key();
    if (!key) return key.error();
    auto shell = std::make_unique<GtkShell>(std::move(config), std::move(key.value()));
    if (auto ok = shell->init(); !ok) return ok.error();
    return std::unique_ptr<Shell>(std::move(shell));
}

Result<std::string> make_run_key() {
    unsigned char bits[16];
    std::size_t filled = 0;
    while (filled < sizeof bits) {
        // A call may fill less than it was asked for: after 10 of 16 bytes the next one starts at
        // `bits + 10` and asks for 6. An interrupted call is simply repeated.
        const ssize_t n = getrandom(bits + filled, sizeof bits - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error{std::string("getrandom: ") + std::strerror(errno)};
        }
        filled += static_cast<std::size_t>(n);
    }
    return run_key_text(bits);
}

Result<Unit> open_with_default_handler(const std::string& url) {
    // Freed on return, after its message has been copied into a std::string.
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
        return Error{error ? error->message : "no handler for " + url};
    return success();
}

}  // namespace orvane::shell
