// What may load in a window: the app's own pages stay, outside addresses go
// to the system's handler, nothing else loads and no second window opens.

#include "shell_gtk.hpp"

namespace orvane::shell::gtk {

gboolean GtkAppWindow::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self) {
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
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
        const char* current = webkit_web_view_get_uri(view);
        const NavigationCause cause = kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                                              kind == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED
                                          ? NavigationCause::link_or_form
                                          : NavigationCause::other;
        const Navigation verdict = judge_window_navigation(url, current ? current : "",
                                                           w->shell_.app_origin(), cause);
        if (verdict == Navigation::allow) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        if (verdict == Navigation::open_externally) w->shell_.open_externally(url);
        return TRUE;
    }
    // No second window ever opens; an outside address goes to the system's
    // own handler instead.
    webkit_policy_decision_ignore(decision);
    if (judge_navigation(url, w->shell_.app_origin()) == Navigation::open_externally)
        w->shell_.open_externally(url);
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
        w->shell_.open_externally(uri);
    }
    return nullptr;
}

}  // namespace orvane::shell::gtk
