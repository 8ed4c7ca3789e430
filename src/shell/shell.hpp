#pragma once

// The application shell: windows, their web views, the custom scheme that
// serves the document, the bridge transport and the window events. Command
// code talks only to this interface; each OS has one implementation beside it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace orvane::shell {

using Json = nlohmann::ordered_json;

struct WindowConfig {
    std::string label;
    std::string path;  // document path under the app origin, e.g. "/index.html"
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool visible = true;
    bool focused = true;
    // File drops are taken by the native window (reported as DragDrop events)
    // instead of being handed to the document.
    bool take_file_drops = true;
};

struct Icon {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
};

// What every window asks of an icon before it draws one: a size, and all of
// its pixels.
inline Result<Unit> check_icon(const Icon& icon) {
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
        return Error{"the icon is not a whole RGBA image"};
    return success();
}

struct FileFilter {
    std::string name;     // "Orvane chats"
    std::string pattern;  // "*.json"
};

// A file dialog of the system's own, modal to its window.
struct FileDialog {
    enum class Kind { save, open };
    Kind kind = Kind::save;
    std::string title;
    // The name the dialog offers (save only); the user may change it.
    std::string suggested_name;
    std::vector<FileFilter> filters;
};

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual Result<bool> is_visible() const = 0;
    virtual Result<Unit> show() = 0;
    virtual Result<Unit> hide() = 0;
    virtual Result<Unit> focus() = 0;
    virtual Result<Unit> set_icon(const Icon& icon) = 0;
    // Asks the user to look at the window, the way the desktop shows it (an
    // urgency mark, a flashing taskbar button), until the window gets focus.
    // A window that has focus already is left alone.
    virtual Result<Unit> request_attention() = 0;
    // Shows the dialog and waits for the user: the path chosen, or nothing
    // when they cancelled. A save dialog has asked before a file is replaced.
    virtual Result<std::optional<std::string>> choose_file(const FileDialog&) {
        return Error{"this window has no file dialogs"};
    }
};

// The application's web-view windows, as commands and the setup step see them.
class Windows {
public:
    virtual ~Windows() = default;
    virtual Window* find(std::string_view label) = 0;
    virtual std::vector<std::string> labels() const = 0;
};

// Sends the one reply of one call. Dropping a responder that never replied
// rejects the call, so a document promise can never hang.
class Responder {
public:
    using Send = std::function<void(bool ok, const Json& value)>;
    explicit Responder(Send send) : send_(std::move(send)) {}
    Responder(Responder&& other) noexcept : send_(std::move(other.send_)) { other.send_ = {}; }
    Responder& operator=(Responder&&) = delete;
    Responder(const Responder&) = delete;
    ~Responder() {
        if (send_) reject("the host dropped this call without a reply");
    }

    void resolve(const Json& value) { finish(true, value); }
    void reject(const Json& value) { finish(false, value); }
    bool replied() const { return !send_; }

private:
    void finish(bool ok, const Json& value) {
        if (!send_) return;
        auto send = std::move(send_);
        send_ = {};
        send(ok, value);
    }
    Send send_;
};

// One call from a document, after the shell checked the per-run key.
struct Call {
    std::string name;
    // An object, or whatever else the document sent in its place, which the
    // handler refuses once it has recognised the name.
    Json args;
    std::string window_label;
    Responder responder;
};

// Returns false when the name is not a known command; the shell then rejects
// the call with the not-found text. For a known name it has replied already.
using CallHandler = std::function<bool(Call& call, Windows& windows)>;

struct WindowEvent {
    std::string label;
    std::string description;  // the kind and its fields, e.g. "Focused(true)"
};

struct SchemeResponse {
    int status = 200;
    std::string mime_type;
    std::string body;
};

struct Config {
    std::string identifier;  // names the profile folder
    std::string application_name;
    std::string version;
    std::string scheme = "orvane";
    std::string host = "localhost";
    std::vector<WindowConfig> windows;
    // Run in every document before the document's own scripts, after the
    // bridge global exists.
    std::vector<std::string> document_scripts;
    std::function<SchemeResponse(std::string_view request_path)> serve;
    CallHandler on_call;
    std::function<void(const WindowEvent&)> on_window_event;
    std::function<void(Windows&)> setup;
    // The document is ready: the bridge script sends one keyed {"ready":true}
    // message, apart from any command, at the first animation frame after
    // DOMContentLoaded (by then the module script has run and rendered), or
    // after whatever the document handed to holdReady before then.
    std::function<void()> on_document_ready;
    // Where outside addresses go that the document navigates or links to;
    // the system's default handler when unset.
    std::function<void(const std::string& url)> open_externally;
    // A failure the shell cannot carry on from, once the loop runs (the web
    // view's runtime lost for good). Expected not to return; when unset or
    // when it returns, run() ends with status 1.
    std::function<void(const std::string& message)> fatal;
};

class Shell {
public:
    virtual ~Shell() = default;
    // Runs the event loop until the last window is gone; returns the exit
    // status.
    virtual int run() = 0;
};

// Implemented by the OS backend.
Result<std::unique_ptr<Shell>> create(Config config);

// Hands an address to the system's default handler, with no shell in between.
Result<Unit> open_with_default_handler(const std::string& url);

// --- Platform-free rules the backends share ---

// navigation.cpp

// The document's origin under the custom scheme ("orvane://localhost").
std::string origin(const Config& config);
// The same scheme in its plain http form ("http://orvane.localhost"), for a
// web view that serves its own documents only under http.
std::string http_origin(const Config& config);

// Whether the address lies in the given origin: the origin itself, or it
// followed by a path, query or fragment.
bool is_app_address(std::string_view url, std::string_view app_origin);

// Addresses the OS may open when the document navigates or links to them:
// mailto:, tel:, and http:// or https:// with a host.
bool is_external_address(std::string_view url);

enum class Navigation { allow, open_externally, refuse };
// Only the app's own origin ever loads in a window: not even about:blank,
// which would leave the window empty and without a way back.
Navigation judge_navigation(std::string_view url, std::string_view app_origin);

// Whether a navigation from `current` to `target` stays in the document
// shown: only the fragment changes, and `target` has one.
bool stays_in_document(std::string_view current, std::string_view target);

// What started a navigation, as far as the web view tells: a link the user
// followed or a form sent, or anything else (the shell's own loads, a reload,
// a step in history, a script).
enum class NavigationCause { link_or_form, other };

// The rule for a navigation of a window that shows `current`: that of
// judge_navigation, and besides, a link or form that would load a page of
// the app is refused unless it stays in the document shown. The interface is
// one document that never links to another page of its own; such a load (an
// unknown path gets the entry document) would only start it afresh and lose
// what was typed.
Navigation judge_window_navigation(std::string_view url, std::string_view current,
                                   std::string_view app_origin, NavigationCause cause);

// scheme.cpp

// The answer to one request the web view makes for `url`: the path of an
// address in the app's origin goes to `serve`; anything else (another host,
// a port, user information) is not found.
SchemeResponse answer_request(std::string_view url, std::string_view app_origin,
                              const std::function<SchemeResponse(std::string_view path)>& serve);

// bridge.cpp, bridge_scripts.cpp

// The per-run key: 128 random bits from the OS, as 32 hex digits.
Result<std::string> make_run_key();
// The key's text for the bits drawn: lowercase hex, two digits a byte.
std::string run_key_text(const unsigned char (&bits)[16]);

// The script injected at document start that defines the bridge global, for
// a web view whose script messages are answered directly (WebKit's message
// handler `handler_name`).
std::string bridge_script(std::string_view key, std::string_view handler_name);

// The same global for a web view that carries plain strings both ways
// (window.chrome.webview): each call carries an id and its reply the same id.
std::string posted_bridge_script(std::string_view key);

// Wraps scripts so that they run only in the top frame of a document in
// `app_origin`, for a web view that injects into every frame of every origin.
std::string app_top_frame_only(std::string_view app_origin, const std::vector<std::string>& scripts);

struct InvokeMessage {
    std::string cmd;
    Json args;
};
struct ReadyMessage {};
// The document has done what it had to before its window closes.
struct ClosedMessage {};
struct RefusedMessage {
    std::string reason;
};
using TransportMessage = std::variant<InvokeMessage, ReadyMessage, ClosedMessage, RefusedMessage>;

// Parses one message from the document. Anything without this run's key is
// refused here, before it can reach a command.
TransportMessage parse_message(std::string_view text, std::string_view key);

// The reply as the bridge script expects it; a call that carried an id gets
// it back in its reply.
std::string encode_reply(bool ok, const Json& value, const Json& id = nullptr);

// The id a message carries for matching its reply: a whole number from 0 up
// to 2^53, else null. It is read from the members the message opens with
// (the bridge script writes it right after the key), in a bounded look that
// parses nothing: whatever follows (too large, nested too deep, unpaired
// surrogates) cannot keep the refusal from finding its caller.
Json message_id(std::string_view text);

// Handles one message from the window labelled `label`: refuses it without
// the key, reports readiness or the document's leave to close, or hands the
// call to the handler, rejecting a name the handler does not know. Exactly
// one reply goes out either way.
void deliver(std::string_view text, std::string_view key, const std::string& label,
             Responder responder, const CallHandler& on_call, Windows& windows,
             const std::function<void()>& on_ready,
             const std::function<void()>& on_closed = {});

// Closing a window whose document has reported ready: the shell asks the
// document to finish what it must not lose (a write still under way, which
// would go with the web view), waits for its ClosedMessage and only then
// destroys the window, or after this long at most, so that a page that hangs
// never keeps the window open. The window's events are reported as ever.
inline constexpr int kCloseWaitMs = 1500;

// How the shell asks: a script run in the document (WebKit) ...
std::string close_request_script();
// ... or a message posted to it (window.chrome.webview).
std::string close_request_message();

// window_events.cpp

// Window events as the log writes them, the same from every backend; sizes
// and positions in physical pixels, positions relative to the window's
// content. Events without fields are their bare kind ("CloseRequested",
// "Destroyed", "DragDrop(Leave)").
std::string resized_event(int width, int height);
std::string moved_event(int x, int y);
std::string scale_factor_event(double scale, int width, int height);
std::string drag_enter_event(const std::vector<std::string>& paths, int x, int y);
std::string drag_over_event(int x, int y);
std::string drop_event(const std::vector<std::string>& paths, int x, int y);

}  // namespace orvane::shell
