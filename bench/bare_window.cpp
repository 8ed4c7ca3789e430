// The least a host of our kind can cost: one GTK window holding one web view
// with a persistent profile, serving a trivial page from a custom scheme. The
// start-up benchmark runs it beside the real host and compares the two.
//
// It writes "bare: document ready" to standard error at the first animation
// frame after DOMContentLoaded, the moment the host's bridge script reports
// for the real document, and then runs until it is terminated.
//
//   orvane-bare-window
//   orvane-bare-window --run-script PROFILE SCHEME FILE
//
// The second form is how the benchmark prepares a profile for the host: it
// opens SCHEME://localhost/ with the profile folder PROFILE, runs the script
// in FILE there, writes the first message the script posts to
// window.webkit.messageHandlers.bare on standard output, and exits.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Bare</title></head>"
    "<body><p>Hello.</p></body></html>";

constexpr const char* kReadyScript = R"JS(
(() => {
  const ready = () => requestAnimationFrame(() => window.webkit.messageHandlers.bare.postMessage("ready"));
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", ready, { once: true });
  else ready();
})();
)JS";

void serve(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream =
        g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)),
                                     "text/html");
    g_object_unref(stream);
}

void on_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
    std::fputs("bare: document ready\n", stderr);
    std::fflush(stderr);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    static bool answered = false;
    if (answered) return;
    answered = true;
    gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    std::printf("%s\n", text ? text : "");
    std::fflush(stdout);
    g_free(text);
    // Storage is written by the web engine's own processes; quitting at once
    // could lose what the script stored.
    g_timeout_add(
        800, [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const bool run_script = argc == 5 && std::strcmp(argv[1], "--run-script") == 0;
    if (argc != 1 && !run_script) {
        std::fputs("usage: orvane-bare-window [--run-script PROFILE SCHEME FILE]\n", stderr);
        return 2;
    }
    const char* profile = run_script ? argv[2] : "bare-window";
    const char* scheme = run_script ? argv[3] : "bare";
    gchar* page_script = nullptr;
    if (run_script && !g_file_get_contents(argv[4], &page_script, nullptr, nullptr)) {
        std::fprintf(stderr, "orvane-bare-window: cannot read %s\n", argv[4]);
        return 1;
    }

    // Profile folders under the XDG roots, as the host keeps its own.
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), profile, nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), profile, nullptr);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    webkit_web_context_register_uri_scheme(context, scheme, serve, nullptr, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(
        run_script ? page_script : kReadyScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        run_script ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END
                   : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_free(page_script);
    webkit_user_content_manager_register_script_message_handler(content, "bare");
    g_signal_connect(content, "script-message-received::bare",
                     G_CALLBACK(run_script ? on_script_message : on_ready), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 680);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gchar* uri = g_strconcat(scheme, "://localhost/", nullptr);
    webkit_web_view_load_uri(view, uri);
    g_free(uri);
    gtk_widget_show_all(window);

    gtk_main();
    g_object_unref(content);
    g_object_unref(context);
    g_object_unref(data);
    return 0;
}
