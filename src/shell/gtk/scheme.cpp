// The custom scheme: every request the web view makes to the app's origin
// is answered from the asset store.

#include <libsoup/soup.h>

#include "shell_gtk.hpp"

namespace orvane::shell::gtk {

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    SchemeResponse answer = answer_request(uri ? uri : "", shell->app_origin(), shell->config_.serve);
    if (answer.status == 200 && answer.mime_type.starts_with("text/html"))
        answer.body = shell->fonts_.apply(answer.body);

    g_autoptr(GBytes) bytes = g_bytes_new(answer.body.data(), answer.body.size());
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_autoptr(WebKitURISchemeResponse) response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, answer.status,
                                          answer.status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, answer.mime_type.c_str());
    // Without the header, fetch() from the document sees no content type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer.mime_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace orvane::shell::gtk
