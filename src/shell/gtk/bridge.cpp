// The bridge transport on WebKit: the script message handler with replies.

#include <functional>

#include "shell_gtk.hpp"

namespace orvane::shell::gtk {

gboolean GtkAppWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    std::string text;
    if (jsc_value_is_string(value)) {
        g_autofree gchar* s = jsc_value_to_string(value);
        if (s) text = s;
    }
    w->shell_.dispatch(*w, text, reply, jsc_value_get_context(value));
    return TRUE;
}

void GtkShell::dispatch(GtkAppWindow& from, const std::string& text,
                        WebKitScriptMessageReply* reply, JSCContext* js) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    // A reply may come from a command's own thread: it is handed to the main
    // loop, where the web view lives (at once when already there).
    Responder responder([reply, js](bool ok, const Json& value) {
        auto* answer = new std::function<void()>([reply, js, encoded = encode_reply(ok, value)] {
            g_autoptr(JSCValue) result = jsc_value_new_string(js, encoded.c_str());
            webkit_script_message_reply_return_value(reply, result);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer task) -> gboolean {
                (*static_cast<std::function<void()>*>(task))();
                return G_SOURCE_REMOVE;
            },
            answer, [](gpointer task) { delete static_cast<std::function<void()>*>(task); });
    });

    deliver(
        text, key_, from.label(), std::move(responder), config_.on_call, *this,
        [&] {
            from.document_ready();
            if (config_.on_document_ready) config_.on_document_ready();
        },
        [&] { from.document_closed(); });
}

}  // namespace orvane::shell::gtk
