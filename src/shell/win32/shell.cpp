// The Windows shell: finding the web-view runtime, its environment, the
// event loop and the windows of the configuration.

#include <windows.h>
#include <bcrypt.h>
#include <knownfolders.h>
#include <objbase.h>
#include <ole2.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <memory>

#include "shell_win32.hpp"
#include "errors.hpp"

namespace orvane::shell {

namespace win32 {

namespace {

// Microsoft's small installer that fetches the current runtime.
constexpr const wchar_t* kRuntimeInstaller = L"https://go.microsoft.com/fwlink/p/?LinkId=2124703";
// The oldest runtime the interfaces are taken from; the runtime asks.
constexpr const wchar_t* kTargetRuntime = L"86.0.616.0";
// A browser process that keeps dying is not coming back.
constexpr int kBrowserRestarts = 3;

// What the runtime asks of the program before it starts: nothing but the
// defaults, and the oldest runtime the interfaces are taken from.
class EnvironmentOptions final : public com::Object<wv2::ICoreWebView2EnvironmentOptions> {
public:
    HRESULT __stdcall get_AdditionalBrowserArguments(LPWSTR* value) override {
        return none(value);
    }
    HRESULT __stdcall put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT __stdcall get_Language(LPWSTR* value) override { return none(value); }
    HRESULT __stdcall put_Language(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT __stdcall get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        if (!value) return E_POINTER;
        *value = com::task_copy(kTargetRuntime);
        return *value ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT __stdcall put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT __stdcall get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        if (!allow) return E_POINTER;
        *allow = FALSE;
        return S_OK;
    }
    HRESULT __stdcall put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
        return E_NOTIMPL;
    }

private:
    static HRESULT none(LPWSTR* value) {
        if (!value) return E_POINTER;
        *value = nullptr;
        return S_OK;
    }
};

std::wstring user_data_folder(const std::string& identifier) {
    PWSTR local = nullptr;
    std::wstring folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local)))
        folder = local;
    CoTaskMemFree(local);
    if (folder.empty()) return {};
    return folder + L"\\" + to_wide(identifier);
}

void be_dpi_aware() {
    // Each monitor's own scale, so the document is drawn sharp everywhere.
    using SetContext = BOOL(WINAPI*)(HANDLE);
    if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
        auto* set = reinterpret_cast<SetContext>(
            reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
        // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
        if (set && set(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)))) return;
    }
    SetProcessDPIAware();
}

}  // namespace

void tell_user(const std::wstring& text) {
    MessageBoxW(nullptr, text.c_str(), L"Orvane", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

Win32Shell::Win32Shell(Config config, std::string key,
                       wv2::CreateEnvironmentInternal create_environment)
    : config_(std::move(config)),
      origin_(http_origin(config_)),
      key_(std::move(key)),
      create_environment_(create_environment) {
    // The web view puts one script into every frame of every document: the
    // bridge first, so that the others can use it, and all of it only where
    // the app's own top frame is.
    std::vector<std::string> scripts{posted_bridge_script(key_)};
    for (const auto& s : config_.document_scripts) scripts.push_back(s);
    script_ = to_wide(app_top_frame_only(origin_, scripts));
}

Win32Shell::~Win32Shell() {
    for (auto& w : windows_) w->drop_web_view();
    windows_.clear();
    environment_ = nullptr;
}

Window* Win32Shell::find(std::string_view label) {
    for (auto& w : windows_)
        if (w->alive() && w->label() == label) return w.get();
    return nullptr;
}

std::vector<std::string> Win32Shell::labels() const {
    std::vector<std::string> out;
    for (const auto& w : windows_)
        if (w->alive()) out.push_back(w->label());
    return out;
}

namespace {

struct PostedReply {
    std::string label;
    std::wstring message;
};

constexpr wchar_t kMessageClass[] = L"OrvaneShellMessages";

}  // namespace

LRESULT CALLBACK Win32Shell::message_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (message == kPostedReply) {
        const std::unique_ptr<PostedReply> reply(reinterpret_cast<PostedReply*>(lparam));
        if (auto* shell = reinterpret_cast<Win32Shell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)))
            shell->deliver_reply(reply->label, reply->message);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

std::function<void(std::wstring)> Win32Shell::reply_sender(const std::string& label) {
    // Another thread reads only these two copies, never the shell itself,
    // which may be gone by the time it answers.
    return [this, label, messages = messages_, loop = loop_thread_](std::wstring message) {
        if (GetCurrentThreadId() == loop) return deliver_reply(label, message);
        auto* reply = new PostedReply{label, std::move(message)};
        if (!messages || !PostMessageW(messages, kPostedReply, 0, reinterpret_cast<LPARAM>(reply)))
            delete reply;
    };
}

void Win32Shell::deliver_reply(const std::string& label, const std::wstring& message) {
    for (auto& w : windows_)
        if (w->alive() && w->label() == label) w->post_reply(message);
}

int Win32Shell::run() {
    // The web view wants a single-threaded apartment on the thread that
    // runs its windows, and file drops want OLE on it.
    const HRESULT com = OleInitialize(nullptr);
    loop_thread_ = GetCurrentThreadId();
    WNDCLASSEXW message_class{};
    message_class.cbSize = sizeof message_class;
    message_class.lpfnWndProc = message_proc;
    message_class.hInstance = GetModuleHandleW(nullptr);
    message_class.lpszClassName = kMessageClass;
    if (RegisterClassExW(&message_class) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS)
        messages_ = CreateWindowExW(0, kMessageClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    GetModuleHandleW(nullptr), this);

    for (const WindowConfig& wc : config_.windows) {
        windows_.push_back(std::make_unique<Win32Window>(*this, wc));
        if (auto made = windows_.back()->create(); !made)
            fatal("the window " + wc.label + " could not be created: " + made.error().message);
    }
    if (config_.setup) config_.setup(*this);
    if (exit_status_ == 0) start_environment();

    MSG message;
    while (exit_status_ == 0 && GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (messages_) {
        // Replies still posted are dropped with it.
        SetWindowLongPtrW(messages_, GWLP_USERDATA, 0);
        DestroyWindow(messages_);
        messages_ = nullptr;
    }
    for (auto& w : windows_) w->drop_web_view();
    environment_ = nullptr;
    if (SUCCEEDED(com)) OleUninitialize();
    return exit_status_;
}

void Win32Shell::start_environment() {
    const std::wstring folder = user_data_folder(config_.identifier);
    auto done = com::handler<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [this](HRESULT result, wv2::ICoreWebView2Environment* environment) {
            return on_environment(result, environment);
        });
    auto options = com::Ptr<wv2::ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions);
    // The completion may come before this call returns, or later through the
    // loop; nothing after the call depends on which.
    const HRESULT hr = create_environment_(true, 0, folder.empty() ? nullptr : folder.c_str(),
                                           options.get(), done.get());
    if (FAILED(hr))
        fatal("the WebView2 runtime did not start (" + hresult_text(hr) + ")");
}

HRESULT Win32Shell::on_environment(HRESULT result, wv2::ICoreWebView2Environment* environment) {
    if (FAILED(result) || !environment) {
        fatal("the WebView2 runtime did not start (" + hresult_text(result) + ")");
        return S_OK;
    }
    environment_ = com::Ptr<wv2::ICoreWebView2Environment>::share(environment);
    for (auto& w : windows_)
        if (w->alive()) w->create_web_view(environment);
    return S_OK;
}

void Win32Shell::restart_browser() {
    if (exit_status_ != 0) return;
    if (++restarts_ > kBrowserRestarts) {
        fatal("the WebView2 browser process keeps exiting");
        return;
    }
    for (auto& w : windows_) w->drop_web_view();
    environment_ = nullptr;
    start_environment();
}

void Win32Shell::window_destroyed() {
    for (const auto& w : windows_)
        if (w->alive()) return;
    PostQuitMessage(0);
}

void Win32Shell::open_externally(const std::string& url) {
    if (config_.open_externally) return config_.open_externally(url);
    auto opened = open_with_default_handler(url);
    (void)opened;  // like a link the system cannot open: nothing to show
}

void Win32Shell::fatal(const std::string& message) {
    if (exit_status_ != 0) return;
    exit_status_ = 1;
    tell_user(L"Orvane cannot go on: " + to_wide(message) + L".");
    if (config_.fatal) config_.fatal(message);
    PostQuitMessage(1);
}

}  // namespace win32

Result<std::unique_ptr<Shell>> create(Config config) {
    auto key = make_run_key();
    if (!key) return key.error();

#ifndef ORVANE_AUTOMATION
    // The program users run opens no debugging port, whatever its
    // environment asks of the runtime.
    SetEnvironmentVariableW(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", nullptr);
#endif

    const wv2::RuntimeLookup lookup = wv2::find_runtime();
    if (lookup.outcome != wv2::RuntimeLookup::Outcome::found) {
        const bool old = lookup.outcome == wv2::RuntimeLookup::Outcome::too_old;
        std::wstring text = L"Orvane needs the Microsoft Edge WebView2 Runtime to show its window";
        text += old ? L", and the one on this computer (version " + lookup.newest_old +
                          L") is too old.\n\n"
                    : L", and it is not installed on this computer.\n\n";
        text += L"Microsoft's installer for it is at\n";
        text += win32::kRuntimeInstaller;
        win32::tell_user(text);
        return Error{old ? "the WebView2 runtime is too old (version " +
                               win32::to_utf8(lookup.newest_old) + ")"
                         : std::string("the WebView2 runtime is not installed")};
    }
    auto entry = wv2::load_runtime(lookup.runtime);
    if (!entry) {
        win32::tell_user(L"Orvane could not start the Microsoft Edge WebView2 Runtime: " +
                         win32::to_wide(entry.error().message) + L".");
        return entry.error();
    }

    win32::be_dpi_aware();
    return std::unique_ptr<Shell>(std::make_unique<win32::Win32Shell>(
        std::move(config), std::move(key.value()), entry.value()));
}

Result<std::string> make_run_key() {
    unsigned char bits[16];
    const NTSTATUS status =
        BCryptGenRandom(nullptr, bits, sizeof bits, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return Error{"BCryptGenRandom failed"};
    return run_key_text(bits);
}

Result<Unit> open_with_default_handler(const std::string& url) {
    // Values above 32 mean success; the handler runs on its own.
    const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(
        nullptr, L"open", win32::to_wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) return success();
    return Error{"no program could open " + url};
}

}  // namespace orvane::shell
