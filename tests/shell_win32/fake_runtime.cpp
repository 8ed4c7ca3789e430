// A stand-in for the web view's runtime library, registered in the test's
// Wine prefix in place of the real one. It implements the interfaces the
// shell uses, records every call into one log, and plays a scenario once the
// shell navigates: each step is an event fired from its own message window,
// never from inside a call of the shell. A test starts from a clean slate
// (orvane_fake_reset), so any number of them can share one process.

#include <windows.h>
#include <shlwapi.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "com.hpp"
#include "errors.hpp"
#include "webview2.hpp"

using namespace orvane::shell;
using namespace orvane::shell::wv2;
using orvane::shell::win32::to_utf8;
using orvane::shell::win32::to_wide;

namespace {

std::string log_text;
std::vector<std::string> scenario;
std::string injected_script;

void note(const std::string& line) { log_text += line + "\n"; }

// ---------------------------------------------------------------- tasks

std::deque<std::function<void()>> tasks;
HWND task_window = nullptr;
constexpr UINT kRunTask = WM_APP + 7;

LRESULT CALLBACK task_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kRunTask && !tasks.empty()) {
        auto task = std::move(tasks.front());
        tasks.pop_front();
        task();
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

void later(std::function<void()> task) {
    if (!task_window) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = task_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"OrvaneFakeRuntimeTasks";
        RegisterClassW(&wc);
        task_window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                      nullptr, wc.hInstance, nullptr);
    }
    tasks.push_back(std::move(task));
    PostMessageW(task_window, kRunTask, 0, 0);
}

// ---------------------------------------------------------------- objects

#define FAKE_SLOT(n) \
    HRESULT __stdcall slot_##n() override { return E_NOTIMPL; }

template <typename I>
class Object : public I {
public:
    virtual ~Object() = default;
    HRESULT __stdcall QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (com::same_iid(iid, IID_IUnknown) || com::same_iid(iid, I::iid) || extra(iid)) {
            *out = static_cast<I*>(this);
            this->AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG __stdcall AddRef() override { return ++refs_; }
    ULONG __stdcall Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual bool extra(REFIID) { return false; }

private:
    std::atomic<ULONG> refs_{1};
};

LPWSTR copy(const std::string& text) { return com::task_copy(to_wide(text)); }

class Settings final : public Object<ICoreWebView2Settings3> {
    FAKE_SLOT(3) FAKE_SLOT(4) FAKE_SLOT(5) FAKE_SLOT(7) FAKE_SLOT(8) FAKE_SLOT(9) FAKE_SLOT(11)
    FAKE_SLOT(13) FAKE_SLOT(15) FAKE_SLOT(17) FAKE_SLOT(19) FAKE_SLOT(20) FAKE_SLOT(21)
    FAKE_SLOT(22) FAKE_SLOT(23)
    HRESULT __stdcall put_IsWebMessageEnabled(BOOL v) override { return set("web-messages", v); }
    HRESULT __stdcall put_IsStatusBarEnabled(BOOL v) override { return set("status-bar", v); }
    HRESULT __stdcall put_AreDevToolsEnabled(BOOL v) override { return set("dev-tools", v); }
    HRESULT __stdcall put_AreDefaultContextMenusEnabled(BOOL v) override {
        return set("context-menus", v);
    }
    HRESULT __stdcall put_AreHostObjectsAllowed(BOOL v) override { return set("host-objects", v); }
    HRESULT __stdcall put_IsZoomControlEnabled(BOOL v) override { return set("zoom-control", v); }
    HRESULT __stdcall put_AreBrowserAcceleratorKeysEnabled(BOOL v) override {
        return set("browser-keys", v);
    }
    bool extra(REFIID iid) override { return com::same_iid(iid, ICoreWebView2Settings::iid); }
    static HRESULT set(const char* name, BOOL v) {
        note(std::string("setting ") + name + " " + (v ? "on" : "off"));
        return S_OK;
    }
};

// The shell only hands responses back: an id of the stand-in's own will do.
struct ResponseInterface : ICoreWebView2WebResourceResponse {
    static constexpr GUID iid{0x0dd1e5a1, 0x7c3b, 0x4e0f, {0x9a, 0x51, 0x2b, 0x6e, 0x11, 0x40, 0x8c, 0x3d}};
};

class Response final : public Object<ResponseInterface> {
public:
    int status = 0;
    std::string headers, body;
};

class Request final : public Object<ICoreWebView2WebResourceRequest> {
public:
    explicit Request(std::string uri) : uri_(std::move(uri)) {}
    HRESULT __stdcall get_Uri(LPWSTR* out) override { return *out = copy(uri_), S_OK; }
    FAKE_SLOT(4)
    HRESULT __stdcall get_Method(LPWSTR* out) override { return *out = copy("GET"), S_OK; }

private:
    std::string uri_;
};

class RequestArgs final : public Object<ICoreWebView2WebResourceRequestedEventArgs> {
public:
    explicit RequestArgs(std::string uri) : uri_(std::move(uri)) {}
    HRESULT __stdcall get_Request(ICoreWebView2WebResourceRequest** out) override {
        *out = new Request(uri_);
        return S_OK;
    }
    FAKE_SLOT(4)
    HRESULT __stdcall put_Response(ICoreWebView2WebResourceResponse* response) override {
        response->AddRef();
        response_ = com::Ptr<Response>::adopt(static_cast<Response*>(response));
        return S_OK;
    }
    com::Ptr<Response> response_;

private:
    std::string uri_;
};

class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
public:
    MessageArgs(std::string source, std::string text)
        : source_(std::move(source)), text_(std::move(text)) {}
    HRESULT __stdcall get_Source(LPWSTR* out) override { return *out = copy(source_), S_OK; }
    FAKE_SLOT(4)
    HRESULT __stdcall TryGetWebMessageAsString(LPWSTR* out) override {
        return *out = copy(text_), S_OK;
    }

private:
    std::string source_, text_;
};

class NavigationArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
public:
    explicit NavigationArgs(std::string uri) : uri_(std::move(uri)) {}
    HRESULT __stdcall get_Uri(LPWSTR* out) override { return *out = copy(uri_), S_OK; }
    FAKE_SLOT(4) FAKE_SLOT(5) FAKE_SLOT(6) FAKE_SLOT(7)
    HRESULT __stdcall put_Cancel(BOOL cancel) override { return cancel_ = cancel, S_OK; }
    BOOL cancel_ = FALSE;

private:
    std::string uri_;
};

class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs> {
public:
    explicit NewWindowArgs(std::string uri) : uri_(std::move(uri)) {}
    HRESULT __stdcall get_Uri(LPWSTR* out) override { return *out = copy(uri_), S_OK; }
    FAKE_SLOT(4) FAKE_SLOT(5)
    HRESULT __stdcall put_Handled(BOOL handled) override { return handled_ = handled, S_OK; }
    BOOL handled_ = FALSE;

private:
    std::string uri_;
};

class PermissionArgs final : public Object<ICoreWebView2PermissionRequestedEventArgs> {
public:
    FAKE_SLOT(3) FAKE_SLOT(4) FAKE_SLOT(5) FAKE_SLOT(6)
    HRESULT __stdcall put_State(int state) override { return state_ = state, S_OK; }
    int state_ = 0;
};

class FailedArgs final : public Object<ICoreWebView2ProcessFailedEventArgs> {
public:
    explicit FailedArgs(int kind) : kind_(kind) {}
    HRESULT __stdcall get_ProcessFailedKind(int* kind) override { return *kind = kind_, S_OK; }

private:
    int kind_;
};

void run_scenario();

class View final : public Object<ICoreWebView2> {
public:
    HRESULT __stdcall get_Settings(ICoreWebView2Settings** out) override {
        *out = new Settings;
        return S_OK;
    }
    HRESULT __stdcall Navigate(LPCWSTR uri) override {
        note("navigate " + to_utf8(uri));
        if (!navigated_) {
            navigated_ = true;
            run_scenario();
        }
        return S_OK;
    }
    HRESULT __stdcall add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                             Token* t) override {
        return keep(navigation, h, t);
    }
    HRESULT __stdcall add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                  Token* t) override {
        return keep(frame_navigation, h, t);
    }
    HRESULT __stdcall add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* h,
                                              Token* t) override {
        return keep(permission, h, t);
    }
    HRESULT __stdcall add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                        Token* t) override {
        return keep(failed, h, t);
    }
    HRESULT __stdcall AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) override {
        note("script added");
        injected_script = to_utf8(script);
        auto handler = com::Ptr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::share(h);
        later([handler] { handler->Invoke(S_OK, L"1"); });
        return S_OK;
    }
    HRESULT __stdcall Reload() override {
        note("reload");
        run_scenario();
        return S_OK;
    }
    HRESULT __stdcall PostWebMessageAsJson(LPCWSTR json) override {
        return note("posted json " + to_utf8(json)), S_OK;
    }
    HRESULT __stdcall PostWebMessageAsString(LPCWSTR text) override {
        return note("posted " + to_utf8(text)), S_OK;
    }
    HRESULT __stdcall add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                             Token* t) override {
        return keep(message, h, t);
    }
    HRESULT __stdcall add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                             Token* t) override {
        return keep(new_window, h, t);
    }
    HRESULT __stdcall add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* h,
                                               Token* t) override {
        return keep(request, h, t);
    }
    HRESULT __stdcall AddWebResourceRequestedFilter(LPCWSTR uri, int context) override {
        note("filter " + to_utf8(uri) + " " + std::to_string(context));
        return S_OK;
    }
    FAKE_SLOT(4) FAKE_SLOT(6) FAKE_SLOT(8) FAKE_SLOT(9) FAKE_SLOT(10) FAKE_SLOT(11) FAKE_SLOT(12)
    FAKE_SLOT(13) FAKE_SLOT(14) FAKE_SLOT(15) FAKE_SLOT(16) FAKE_SLOT(18) FAKE_SLOT(19)
    FAKE_SLOT(20) FAKE_SLOT(21) FAKE_SLOT(22) FAKE_SLOT(24) FAKE_SLOT(26) FAKE_SLOT(28)
    FAKE_SLOT(29) FAKE_SLOT(30) FAKE_SLOT(35) FAKE_SLOT(36) FAKE_SLOT(37) FAKE_SLOT(38)
    FAKE_SLOT(39) FAKE_SLOT(40) FAKE_SLOT(41) FAKE_SLOT(42) FAKE_SLOT(43) FAKE_SLOT(45)
    FAKE_SLOT(46) FAKE_SLOT(47) FAKE_SLOT(48) FAKE_SLOT(49) FAKE_SLOT(50) FAKE_SLOT(51)
    FAKE_SLOT(52) FAKE_SLOT(53) FAKE_SLOT(54) FAKE_SLOT(56)

    com::Ptr<ICoreWebView2NavigationStartingEventHandler> navigation, frame_navigation;
    com::Ptr<ICoreWebView2PermissionRequestedEventHandler> permission;
    com::Ptr<ICoreWebView2ProcessFailedEventHandler> failed;
    com::Ptr<ICoreWebView2WebMessageReceivedEventHandler> message;
    com::Ptr<ICoreWebView2NewWindowRequestedEventHandler> new_window;
    com::Ptr<ICoreWebView2WebResourceRequestedEventHandler> request;

private:
    template <typename H>
    static HRESULT keep(com::Ptr<H>& slot, H* handler, Token* token) {
        slot = com::Ptr<H>::share(handler);
        token->value = 1;
        return S_OK;
    }
    bool navigated_ = false;
};

class Controller;
class Environment;
com::Ptr<Environment> current_environment;
com::Ptr<View> current_view;
HWND parent_window = nullptr;

class Controller final : public Object<ICoreWebView2Controller> {
public:
    Controller() : view_(com::Ptr<View>::adopt(new View)) { current_view = view_; }
    HRESULT __stdcall put_IsVisible(BOOL v) override { return note(v ? "visible" : "hidden"), S_OK; }
    HRESULT __stdcall put_Bounds(RECT r) override {
        note("bounds " + std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top));
        return S_OK;
    }
    HRESULT __stdcall MoveFocus(int) override { return S_OK; }
    HRESULT __stdcall add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler*,
                                                Token* t) override {
        note("accelerator handler");
        t->value = 2;
        return S_OK;
    }
    HRESULT __stdcall NotifyParentWindowPositionChanged() override { return S_OK; }
    HRESULT __stdcall Close() override { return note("controller closed"), S_OK; }
    HRESULT __stdcall get_CoreWebView2(ICoreWebView2** out) override {
        view_->AddRef();
        *out = view_.get();
        return S_OK;
    }
    FAKE_SLOT(3) FAKE_SLOT(5) FAKE_SLOT(7) FAKE_SLOT(8) FAKE_SLOT(9) FAKE_SLOT(10) FAKE_SLOT(11)
    FAKE_SLOT(13) FAKE_SLOT(14) FAKE_SLOT(15) FAKE_SLOT(16) FAKE_SLOT(17) FAKE_SLOT(18)
    FAKE_SLOT(20) FAKE_SLOT(21) FAKE_SLOT(22)

private:
    com::Ptr<View> view_;
};

class Environment final : public Object<ICoreWebView2Environment> {
public:
    HRESULT __stdcall CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) override {
        note("controller requested");
        parent_window = parent;
        auto handler = com::Ptr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(h);
        later([handler] {
            auto controller = com::Ptr<Controller>::adopt(new Controller);
            handler->Invoke(S_OK, controller.get());
        });
        return S_OK;
    }
    HRESULT __stdcall CreateWebResourceResponse(IStream* content, int status, LPCWSTR,
                                                LPCWSTR headers,
                                                ICoreWebView2WebResourceResponse** out) override {
        auto* response = new Response;
        response->status = status;
        response->headers = to_utf8(headers ? headers : L"");
        char buffer[4096];
        ULONG n = 0;
        while (content && SUCCEEDED(content->Read(buffer, sizeof buffer, &n)) && n > 0)
            response->body.append(buffer, n);
        *out = response;
        return S_OK;
    }
    HRESULT __stdcall get_BrowserVersionString(LPWSTR* out) override {
        return *out = copy("120.0.2210.91"), S_OK;
    }
};

// ---------------------------------------------------------------- scenario

std::string run_key() {
    const std::string marker = "const key = \"";
    const auto at = injected_script.find(marker);
    if (at == std::string::npos) return "no-key-found";
    const auto start = at + marker.size();
    return injected_script.substr(start, injected_script.find('"', start) - start);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

void play(const std::string& step) {
    std::istringstream in(step);
    std::string verb, first;
    in >> verb >> first;
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    note("> " + step);
    auto view = current_view;
    if (verb == "request") {
        auto args = com::Ptr<RequestArgs>::adopt(new RequestArgs(first));
        view->request->Invoke(view.get(), args.get());
        if (!args->response_) return note("no response");
        const Response& r = *args->response_.get();
        note("response " + std::to_string(r.status) + " [" + r.headers + "] " +
             std::to_string(r.body.size()) + " bytes: " + r.body.substr(0, 40));
    } else if (verb == "message") {
        replace_all(rest, "$KEY", run_key());
        auto args = com::Ptr<MessageArgs>::adopt(new MessageArgs(first, rest));
        view->message->Invoke(view.get(), args.get());
    } else if (verb == "navigate" || verb == "frame") {
        auto args = com::Ptr<NavigationArgs>::adopt(new NavigationArgs(first));
        (verb == "frame" ? view->frame_navigation : view->navigation)->Invoke(view.get(), args.get());
        note(std::string(args->cancel_ ? "cancelled " : "allowed ") + first);
    } else if (verb == "new-window") {
        auto args = com::Ptr<NewWindowArgs>::adopt(new NewWindowArgs(first));
        view->new_window->Invoke(view.get(), args.get());
        note(std::string(args->handled_ ? "no new window for " : "new window for ") + first);
    } else if (verb == "permission") {
        auto args = com::Ptr<PermissionArgs>::adopt(new PermissionArgs);
        view->permission->Invoke(view.get(), args.get());
        note("permission state " + std::to_string(args->state_));
    } else if (verb == "process-failed") {
        auto args = com::Ptr<FailedArgs>::adopt(new FailedArgs(std::stoi(first)));
        view->failed->Invoke(view.get(), args.get());
    } else if (verb == "close") {
        PostMessageW(parent_window, WM_CLOSE, 0, 0);
    }
}

// Steps run one by one, each from the message window, after the one before
// has returned. A process failure ends the page; the steps after it wait for
// the next navigation or reload.
void run_scenario() {
    while (!scenario.empty()) {
        const std::string step = scenario.front();
        scenario.erase(scenario.begin());
        later([step] { play(step); });
        if (step.rfind("process-failed", 0) == 0) return;
    }
}

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT __stdcall CreateWebViewEnvironmentWithOptionsInternal(
    bool, int runtime_type, PCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* h) {
    note("environment requested: type " + std::to_string(runtime_type) + ", folder " +
         to_utf8(user_data_folder ? user_data_folder : L"(none)"));
    com::Ptr<ICoreWebView2EnvironmentOptions> asked;
    if (options) options->QueryInterface(ICoreWebView2EnvironmentOptions::iid,
                                         reinterpret_cast<void**>(asked.put()));
    if (asked) {
        LPWSTR target = nullptr, arguments = nullptr;
        BOOL sso = TRUE;
        asked->get_TargetCompatibleBrowserVersion(&target);
        asked->get_AdditionalBrowserArguments(&arguments);
        asked->get_AllowSingleSignOnUsingOSPrimaryAccount(&sso);
        note("options: target " + to_utf8(com::take_string(target)) + ", arguments [" +
             to_utf8(com::take_string(arguments)) + "], single sign-on " + (sso ? "on" : "off"));
    }
    auto handler =
        com::Ptr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(h);
    later([handler] {
        current_environment = com::Ptr<Environment>::adopt(new Environment);
        handler->Invoke(S_OK, current_environment.get());
    });
    return S_OK;
}

// For the test: forget everything an earlier test left, its log, its
// scenario, its pending events and its objects.
__declspec(dllexport) void orvane_fake_reset() {
    log_text.clear();
    scenario.clear();
    injected_script.clear();
    tasks.clear();
    current_view = nullptr;
    current_environment = nullptr;
    parent_window = nullptr;
}

// For the test: the steps to play, one a line.
__declspec(dllexport) void orvane_fake_scenario(const char* text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) scenario.push_back(line);
}

// For the test: a line of its own in the same log, to see the order.
__declspec(dllexport) void orvane_fake_note(const char* line) { note(line); }

__declspec(dllexport) const char* orvane_fake_log() { return log_text.c_str(); }

}  // extern "C"
