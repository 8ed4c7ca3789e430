// The web view inside a window: its settings, the document's requests, the
// bridge, what may load, and what happens when its processes fail.

#include <windows.h>
#include <shlwapi.h>

#include "shell_win32.hpp"
#include "errors.hpp"

namespace orvane::shell::win32 {

namespace {

std::string take(LPWSTR raw) { return to_utf8(com::take_string(raw)); }

// Keys the browser would act on itself (reload, find, print, its tools),
// for runtimes too old to be told not to.
bool is_browser_key(UINT key) {
    const bool ctrl = GetKeyState(VK_CONTROL) < 0;
    const bool shift = GetKeyState(VK_SHIFT) < 0;
    switch (key) {
    case VK_F5:
    case VK_F3:
    case VK_F7:
    case VK_F12:
        return true;
    case 'R':
    case 'F':
    case 'G':
    case 'P':
    case 'H':
    case 'J':
        return ctrl;
    case 'I':
    case 'C':
        return ctrl && shift;
    default:
        return false;
    }
}

}  // namespace

void Win32Window::create_web_view(wv2::ICoreWebView2Environment* environment) {
    auto done = com::handler<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        [this](HRESULT result, wv2::ICoreWebView2Controller* controller) {
            return on_controller(result, controller);
        });
    const HRESULT hr = environment->CreateCoreWebView2Controller(hwnd_, done.get());
    if (FAILED(hr)) shell_.fatal("the web view could not be created (" + hresult_text(hr) + ")");
}

void Win32Window::drop_web_view() {
    document_ready_ = false;  // until the next web view's document says so
    own_navigation_ = false;
    give_back_web_view_drops();
    if (controller_) controller_->Close();
    view_ = nullptr;
    controller_ = nullptr;
}

HRESULT Win32Window::on_controller(HRESULT result, wv2::ICoreWebView2Controller* controller) {
    // The window may have closed while the web view was being made.
    if (!hwnd_) return S_OK;
    if (FAILED(result) || !controller) {
        shell_.fatal("the web view could not be created (" + hresult_text(result) + ")");
        return S_OK;
    }
    controller_ = com::Ptr<wv2::ICoreWebView2Controller>::share(controller);
    if (FAILED(controller->get_CoreWebView2(view_.put())) || !view_) {
        shell_.fatal("the web view could not be created");
        return S_OK;
    }
    fit_web_view();
    controller->put_IsVisible(TRUE);
    take_web_view_drops();
    apply_settings();
    add_event_handlers();
    view_->AddWebResourceRequestedFilter(to_wide(shell_.app_origin() + "/*").c_str(),
                                         wv2::kResourceContextAll);

    // The script applies only once the web view confirms it; the document is
    // asked for after that, so that its first page already has the bridge.
    const std::string url = shell_.app_origin() + config_.path;
    auto view = view_;
    auto added =
        com::handler<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
            [this, view, url](HRESULT result, LPCWSTR) {
                if (view.get() != view_.get()) return S_OK;  // a newer web view took over
                if (FAILED(result)) {
                    shell_.fatal("the bridge could not be put into the document");
                    return S_OK;
                }
                navigate(url);
                return S_OK;
            });
    view_->AddScriptToExecuteOnDocumentCreated(shell_.document_script().c_str(), added.get());
    if (config_.focused && GetForegroundWindow() == hwnd_)
        controller->MoveFocus(wv2::kMoveFocusProgrammatic);
    return S_OK;
}

void Win32Window::apply_settings() {
    com::Ptr<wv2::ICoreWebView2Settings> settings;
    if (FAILED(view_->get_Settings(settings.put())) || !settings) return;
#ifdef ORVANE_AUTOMATION
    constexpr BOOL kTools = TRUE;
#else
    constexpr BOOL kTools = FALSE;
#endif
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreDevToolsEnabled(kTools);
    settings->put_AreHostObjectsAllowed(kTools);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    if (auto newer = settings.query<wv2::ICoreWebView2Settings3>()) {
        newer->put_AreBrowserAcceleratorKeysEnabled(FALSE);
        return;
    }
    // An older runtime: the same keys, caught on their way to the browser.
    wv2::Token token{};
    controller_->add_AcceleratorKeyPressed(
        com::handler<wv2::ICoreWebView2AcceleratorKeyPressedEventHandler>(
            [](wv2::ICoreWebView2Controller*, wv2::ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
                int kind = 0;
                UINT key = 0;
                if (SUCCEEDED(args->get_KeyEventKind(&kind)) && kind == wv2::kKeyDown &&
                    SUCCEEDED(args->get_VirtualKey(&key)) && is_browser_key(key))
                    args->put_Handled(TRUE);
                return S_OK;
            })
            .get(),
        &token);
}

void Win32Window::add_event_handlers() {
    wv2::Token token{};
    view_->add_WebResourceRequested(
        com::handler<wv2::ICoreWebView2WebResourceRequestedEventHandler>(
            [this](wv2::ICoreWebView2*, wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
                return on_request(args);
            })
            .get(),
        &token);
    view_->add_WebMessageReceived(
        com::handler<wv2::ICoreWebView2WebMessageReceivedEventHandler>(
            [this](wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
                return on_message(args);
            })
            .get(),
        &token);
    // Frames follow the same rule as the document itself.
    view_->add_NavigationStarting(
        com::handler<wv2::ICoreWebView2NavigationStartingEventHandler>(
            [this](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs* args) {
                return on_navigation(args, false);
            })
            .get(),
        &token);
    view_->add_FrameNavigationStarting(
        com::handler<wv2::ICoreWebView2NavigationStartingEventHandler>(
            [this](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs* args) {
                return on_navigation(args, true);
            })
            .get(),
        &token);
    // No second window ever opens; an outside address it names goes to the
    // system's handler like any other.
    view_->add_NewWindowRequested(
        com::handler<wv2::ICoreWebView2NewWindowRequestedEventHandler>(
            [this](wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs* args) {
                args->put_Handled(TRUE);
                LPWSTR raw = nullptr;
                if (SUCCEEDED(args->get_Uri(&raw))) {
                    const std::string url = take(raw);
                    if (judge_navigation(url, shell_.app_origin()) == Navigation::open_externally)
                        open_later(url);
                }
                return S_OK;
            })
            .get(),
        &token);
    view_->add_PermissionRequested(
        com::handler<wv2::ICoreWebView2PermissionRequestedEventHandler>(
            [](wv2::ICoreWebView2*, wv2::ICoreWebView2PermissionRequestedEventArgs* args) {
                args->put_State(wv2::kPermissionDeny);
                return S_OK;
            })
            .get(),
        &token);
    view_->add_ProcessFailed(
        com::handler<wv2::ICoreWebView2ProcessFailedEventHandler>(
            [this](wv2::ICoreWebView2*, wv2::ICoreWebView2ProcessFailedEventArgs* args) {
                int kind = -1;
                if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
                if (kind == wv2::kBrowserProcessExited) {
                    // Every web view of the environment went with it; they
                    // are made anew once this event has returned.
                    PostMessageW(hwnd_, kRestartBrowser, 0, 0);
                } else if (kind == wv2::kRenderProcessExited ||
                           kind == wv2::kRenderProcessUnresponsive) {
                    // The document saved everything as it went: a fresh one
                    // picks up where it was.
                    reload();
                }
                return S_OK;
            })
            .get(),
        &token);
}

HRESULT Win32Window::on_request(wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
    com::Ptr<wv2::ICoreWebView2WebResourceRequest> request;
    LPWSTR raw = nullptr;
    if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(&raw)))
        return S_OK;
    const std::string url = take(raw);
    const SchemeResponse answer = answer_request(url, shell_.app_origin(), shell_.config().serve);

    auto* environment = shell_.environment();
    if (!environment) return S_OK;
    auto stream = com::Ptr<IStream>::adopt(
        SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()),
                          static_cast<UINT>(answer.body.size())));
    if (!stream) return S_OK;
    const std::wstring headers = L"Content-Type: " + to_wide(answer.mime_type);
    com::Ptr<wv2::ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(environment->CreateWebResourceResponse(
            stream.get(), answer.status, answer.status == 200 ? L"OK" : L"Not Found",
            headers.c_str(), response.put())) &&
        response)
        args->put_Response(response.get());
    return S_OK;
}

HRESULT Win32Window::on_message(wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR raw = nullptr;
    if (FAILED(args->get_Source(&raw))) return S_OK;
    // Only the app's own document may call, and only it hears the replies:
    // a message from anywhere else goes unanswered.
    if (!is_app_address(take(raw), shell_.app_origin())) return S_OK;
    raw = nullptr;
    if (FAILED(args->TryGetWebMessageAsString(&raw))) return S_OK;
    const std::string text = take(raw);

    const Json id = message_id(text);
    // The reply may come from a command's own thread; the shell carries it
    // to this one.
    Responder responder([send = shell_.reply_sender(config_.label), id](bool ok, const Json& value) {
        send(to_wide(encode_reply(ok, value, id)));
    });
    deliver(
        text, shell_.key(), config_.label, std::move(responder), shell_.config().on_call, shell_,
        [this] {
            document_ready_ = true;
            if (shell_.config().on_document_ready) shell_.config().on_document_ready();
        },
        [this] { document_closed(); });
    return S_OK;
}

void Win32Window::post_reply(const std::wstring& message) {
    if (view_) view_->PostWebMessageAsString(message.c_str());
}

bool Win32Window::hold_close() {
    if (closing_) return true;  // asked already; the wait is bounded
    if (!document_ready_ || !view_) return false;
    closing_ = true;
    view_->PostWebMessageAsString(to_wide(close_request_message()).c_str());
    SetTimer(hwnd_, kCloseTimer, kCloseWaitMs, nullptr);
    return true;
}

void Win32Window::document_closed() {
    // Not from inside the web view's own event.
    if (closing_ && hwnd_) PostMessageW(hwnd_, kCloseNow, 0, 0);
}

HRESULT Win32Window::on_navigation(wv2::ICoreWebView2NavigationStartingEventArgs* args,
                                   bool frame) {
    LPWSTR raw = nullptr;
    if (FAILED(args->get_Uri(&raw))) return S_OK;
    const std::string url = take(raw);
    // The runtime tells no link or form apart from other loads, only whether
    // the user started it; the shell's own loads it counts as the user's too.
    BOOL user = FALSE;
    if (FAILED(args->get_IsUserInitiated(&user))) user = FALSE;
    const bool own = !frame && own_navigation_;
    if (!frame) own_navigation_ = false;
    std::string current;
    raw = nullptr;
    if (view_ && SUCCEEDED(view_->get_Source(&raw))) current = take(raw);
    const NavigationCause cause =
        user && !own ? NavigationCause::link_or_form : NavigationCause::other;
    const Navigation verdict = judge_window_navigation(url, current, shell_.app_origin(), cause);
    if (verdict == Navigation::allow) {
        take_web_view_drops();
        return S_OK;
    }
    args->put_Cancel(TRUE);
    if (verdict == Navigation::open_externally) open_later(url);
    return S_OK;
}

void Win32Window::navigate(const std::string& url) {
    own_navigation_ = true;
    view_->Navigate(to_wide(url).c_str());
}

void Win32Window::reload() {
    if (!view_) return;
    own_navigation_ = true;
    view_->Reload();
}

void Win32Window::open_later(const std::string& url) {
    to_open_.push_back(url);
    PostMessageW(hwnd_, kOpenQueued, 0, 0);
}

void Win32Window::open_queued() {
    while (!to_open_.empty()) {
        const std::string url = std::move(to_open_.front());
        to_open_.pop_front();
        shell_.open_externally(url);
    }
}

}  // namespace orvane::shell::win32
