#pragma once

// The shell on Win32 + the WebView2 runtime, shared by its files: shell.cpp
// (start, loop, the runtime's environment), window.cpp (the window and its
// events), web_view.cpp (the web view: settings, requests, bridge,
// navigation, failures), drag_drop.cpp (file drops) and file_dialog.cpp (the
// save and open dialogs).

#include <windows.h>
#include <oleidl.h>

#include <climits>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "com.hpp"
#include "runtime.hpp"
#include <functional>

#include "shell.hpp"
#include "webview2.hpp"

namespace orvane::shell::win32 {

// Posted to a window: open the outside addresses queued for the system,
// once the web view's event that asked for it has returned.
inline constexpr UINT kOpenQueued = WM_APP + 1;
// Posted to a window: the browser process is gone; start it again.
inline constexpr UINT kRestartBrowser = WM_APP + 2;
// Posted to a window: its document is ready for it to close.
inline constexpr UINT kCloseNow = WM_APP + 3;
// Posted to the shell's message window: a reply that a command's own thread
// gave, to be delivered on the windows' thread (the LPARAM is a PostedReply).
inline constexpr UINT kPostedReply = WM_APP + 4;
// The timer that closes a window whose document did not say it was ready to.
inline constexpr UINT_PTR kCloseTimer = 1;

class Win32Shell;

class Win32Window final : public Window {
public:
    Win32Window(Win32Shell& shell, WindowConfig config);
    ~Win32Window() override;

    Result<Unit> create();

    const std::string& label() const override { return config_.label; }
    Result<bool> is_visible() const override;
    Result<Unit> show() override;
    Result<Unit> hide() override;
    Result<Unit> focus() override;
    Result<Unit> set_icon(const Icon& icon) override;
    Result<Unit> request_attention() override;
    // file_dialog.cpp: the system's common dialogs.
    Result<std::optional<std::string>> choose_file(const FileDialog& dialog) override;

    bool alive() const { return hwnd_ != nullptr; }
    HWND hwnd() const { return hwnd_; }
    // web_view.cpp: a reply to a call of its document, already encoded.
    void post_reply(const std::wstring& message);

    // web_view.cpp
    void create_web_view(wv2::ICoreWebView2Environment* environment);
    void drop_web_view();

    static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

private:
    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
    void emit(const std::string& description);
    void fit_web_view();
    UINT dpi() const;

    // web_view.cpp
    HRESULT on_controller(HRESULT result, wv2::ICoreWebView2Controller* controller);
    void apply_settings();
    void add_event_handlers();
    HRESULT on_request(wv2::ICoreWebView2WebResourceRequestedEventArgs* args);
    HRESULT on_message(wv2::ICoreWebView2WebMessageReceivedEventArgs* args);
    HRESULT on_navigation(wv2::ICoreWebView2NavigationStartingEventArgs* args, bool frame);
    void navigate(const std::string& url);
    void reload();
    void open_later(const std::string& url);
    void open_queued();
    // Asks the document to get ready for the window to close; false when
    // there is no document to wait for and the window may close at once.
    bool hold_close();
    void document_closed();

    // drag_drop.cpp
    com::Ptr<IDropTarget> make_drop_target(com::Ptr<IDropTarget> inner);
    void take_file_drops();
    // The web view's windows get the window's target in front of their own,
    // each time the runtime may have made new ones.
    void take_web_view_drops();
    void take_drops_of(HWND child);
    void give_back_web_view_drops();
    void give_back_file_drops();

    Win32Shell& shell_;
    WindowConfig config_;
    HWND hwnd_ = nullptr;
    HICON icon_ = nullptr;
    com::Ptr<wv2::ICoreWebView2Controller> controller_;
    com::Ptr<wv2::ICoreWebView2> view_;
    std::deque<std::string> to_open_;
    // A load the shell itself started (the document, a reload) that has not
    // started yet: the runtime counts those as the user's, like a link.
    bool own_navigation_ = false;
    bool document_ready_ = false;
    bool closing_ = false;
    com::Ptr<IDropTarget> drop_target_;  // set when the window takes file drops
    struct TakenDrops {
        HWND hwnd;
        com::Ptr<IDropTarget> ours, theirs;
    };
    std::vector<TakenDrops> taken_drops_;
    int last_x_ = INT_MIN, last_y_ = INT_MIN, last_width_ = -1, last_height_ = -1;
    bool dark_ = false;
};

class Win32Shell final : public Shell, public Windows {
public:
    Win32Shell(Config config, std::string key, wv2::CreateEnvironmentInternal create_environment);
    ~Win32Shell() override;

    int run() override;

    Window* find(std::string_view label) override;
    std::vector<std::string> labels() const override;

    const Config& config() const { return config_; }
    const std::string& app_origin() const { return origin_; }
    const std::string& key() const { return key_; }
    const std::wstring& document_script() const { return script_; }
    wv2::ICoreWebView2Environment* environment() const { return environment_.get(); }

    void window_event(const std::string& label, const std::string& description) {
        if (config_.on_window_event) config_.on_window_event(WindowEvent{label, description});
    }
    void window_destroyed();
    void open_externally(const std::string& url);
    // Sends a reply to the document of the window `label`, from any thread:
    // on the windows' own thread at once, from another through the message
    // window. A reply for a window that is gone, or that comes after the
    // loop has ended, is dropped.
    std::function<void(std::wstring)> reply_sender(const std::string& label);
    // The browser process exited: start a new one, a few times at most.
    void restart_browser();
    void fatal(const std::string& message);

private:
    void start_environment();
    HRESULT on_environment(HRESULT result, wv2::ICoreWebView2Environment* environment);

    Config config_;
    std::string origin_;
    std::string key_;
    std::wstring script_;
    wv2::CreateEnvironmentInternal create_environment_;
    com::Ptr<wv2::ICoreWebView2Environment> environment_;
    std::vector<std::unique_ptr<Win32Window>> windows_;
    // A message-only window for replies from other threads, and the thread
    // that runs the loop.
    HWND messages_ = nullptr;
    DWORD loop_thread_ = 0;
    void deliver_reply(const std::string& label, const std::wstring& message);
    static LRESULT CALLBACK message_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    int restarts_ = 0;
    int exit_status_ = 0;
};

// Tells the user, in a message box, what keeps the program from showing its
// window.
void tell_user(const std::wstring& text);

}  // namespace orvane::shell::win32
