// A stand-in for the web view's runtime library, registered in the test's
// Wine prefix in place of the real one. It implements the interfaces the
// shell uses, records every call into one log, and plays a scenario once the
// shell navigates: each step is an event fired from its own message window,
// never from inside a call of the shell. A test starts from a clean slate
// (orvane_fake_reset), so any number of them can share one process.

#include <windows.h>
#include <ole2.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <atomic>
#include <cstring>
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

// Built up by note and read through orvane_fake_log. Steps, the shell's calls and the test's own
// lines all land here in the order they happen, so a test can check the order as well as the
// content.
std::string log_text;
// Steps not yet queued. run_scenario takes them from the front, and those behind a process failure
// stay here until it is called again.
std::vector<std::string> scenario;
// The last script the shell asked to have injected. run_key searches it for the key that a
// scenario's messages must carry.
std::string injected_script;
// What the document answers when the shell asks it to get ready to close;
// nothing when empty.
std::string close_answer;

void note(const std::string& line) { log_text += line + "\n"; }

// ---------------------------------------------------------------- tasks

std::deque<std::function<void()>> tasks;
// Created by the first call of later and kept across resets. Tasks run on the thread that made it,
// and only while that thread dispatches messages.
HWND task_window = nullptr;
constexpr UINT kRunTask = WM_APP + 7;

// A message carries no task of its own: it means "run the one at the front". One is posted for
// each task queued, so tasks run in the order they were added. A message left over from before a
// reset finds the queue empty and falls through to the default handling.
LRESULT CALLBACK task_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kRunTask && !tasks.empty()) {
        auto task = std::move(tasks.front());
        // The task leaves the queue before it runs, because it may add further tasks or, through
        // the test, clear the queue.
        tasks.pop_front();
        task();
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Puts work off until the caller has returned to its message loop. Completion handlers, page loads
// and scenario steps all go through here, which keeps events out of the shell's own calls.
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
    // Queued first and posted second, so that the message finds its task.
    tasks.push_back(std::move(task));
    PostMessageW(task_window, kRunTask, 0, 0);
}

// ---------------------------------------------------------------- objects

#define FAKE_SLOT(n) \
    HRESULT __stdcall slot_##n() override { return E_NOTIMPL; }

template <typename I, const GUID& own_iid = I::iid>
class Object : public I {
public:
    // Release deletes through this class, so the destructor must be virtual for a derived object's
    // strings and pointers to be freed.
    virtual ~Object() = default;
    HRESULT __stdcall QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (com::same_iid(iid, IID_IUnknown) || com::same_iid(iid, own_iid) || extra(iid)) {
            *out = static_cast<I*>(this);
            // The pointer handed out carries a reference of its own, which the caller releases.
            this->AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG __stdcall AddRef() override { return ++refs_; }
    ULONG __stdcall Release() override {
        // The count is kept in a local because the member is gone once the object has deleted
        // itself.
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

protected:
    // Lets a derived class answer to further ids, such as that of an older interface its own one
    // extends. The pointer returned is the same, so the id must belong to a base of I.
    virtual bool extra(REFIID) { return false; }

private:
    std::atomic<ULONG> refs_{1};
};

// Getters hand out a fresh wide string on each call. The converted text is a temporary that dies
// with the statement, so it has to be copied.
LPWSTR copy(const std::string& text) { return com::task_copy(to_wide(text)); }

class Settings final : public Object<ICoreWebView2Settings3> {
    // The numbers are positions in the interface's method table, where 0 to 2 belong to IUnknown.
    // The gaps are the methods implemented by name below: 6, for instance, is
    // put_IsWebMessageEnabled. An unimplemented method answers E_NOTIMPL and leaves no line in the
    // log.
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
    // The shell may ask for the first settings interface or for the third, which extends it.
    bool extra(REFIID iid) override { return com::same_iid(iid, ICoreWebView2Settings::iid); }
    // Nothing is stored; the log line is the whole effect. Turning the developer tools off gives
    // "setting dev-tools off".
    static HRESULT set(const char* name, BOOL v) {
        note(std::string("setting ") + name + " " + (v ? "on" : "off"));
        return S_OK;
    }
};

// The shell only hands responses back: an id of the stand-in's own will do.
struct ResponseInterface : ICoreWebView2WebResourceResponse {
    static constexpr GUID iid{0x0dd1e5a1, 0x7c3b, 0x4e0f, {0x9a, 0x51, 0x2b, 0x6e, 0x11, 0x40, 0x8c, 0x3d}};
};

// Plain data behind an interface pointer. CreateWebResourceResponse fills it and play reads the
// fields directly, without going through COM methods.
class Response final : public Object<ResponseInterface> {
public:
    int status = 0;
    std::string headers, body;
};

class Request final : public Object<ICoreWebView2WebResourceRequest> {
public:
    explicit Request(std::string uri) : uri_(std::move(uri)) {}
    // The comma operator assigns first and then yields S_OK as the value returned. The other short
    // getters and setters use the same form.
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
        // `adopt` takes over a reference without adding one, and the caller keeps its own, so one
        // is added first.
        response->AddRef();
        // The downcast holds because the responses the shell passes come from
        // Environment::CreateWebResourceResponse, which makes this class.
        response_ = com::Ptr<Response>::adopt(static_cast<Response*>(response));
        return S_OK;
    }
    // Stays empty when the handler supplies no response; play then logs "no response".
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
    NavigationArgs(std::string uri, BOOL user) : uri_(std::move(uri)), user_(user) {}
    HRESULT __stdcall get_Uri(LPWSTR* out) override { return *out = copy(uri_), S_OK; }
    HRESULT __stdcall get_IsUserInitiated(BOOL* out) override { return *out = user_, S_OK; }
    FAKE_SLOT(5) FAKE_SLOT(6) FAKE_SLOT(7)
    HRESULT __stdcall put_Cancel(BOOL cancel) override { return cancel_ = cancel, S_OK; }
    // Public so that play can read the shell's decision after the handler has returned. Left
    // alone, it means the navigation is allowed.
    BOOL cancel_ = FALSE;

private:
    std::string uri_;
    BOOL user_;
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
    // If the handler sets nothing, the log shows "permission state 0".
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
void play(const std::string& step);

class View final : public Object<ICoreWebView2> {
public:
    // Each call makes a new object. That loses nothing, since settings hold no state and only
    // write to the log.
    HRESULT __stdcall get_Settings(ICoreWebView2Settings** out) override {
        *out = new Settings;
        return S_OK;
    }
    HRESULT __stdcall get_Source(LPWSTR* out) override { return *out = copy(source), S_OK; }
    // Like the runtime, its own loads start after the call has returned, and
    // count as the user's.
    HRESULT __stdcall Navigate(LPCWSTR uri) override {
        note("navigate " + to_utf8(uri));
        // Queued before the scenario's steps, so the shell sees its own load start first. The
        // address is copied because the caller's string need not outlive the call.
        later([target = to_utf8(uri)] { play("load " + target); });
        // The first Navigate of a view starts the scenario. Later ones on the same view queue just
        // their own load, while Reload resumes the scenario each time.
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
        // The reference taken here keeps the handler alive until the queued task calls it, even if
        // the shell lets go of its own as soon as this call returns.
        auto handler = com::Ptr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::share(h);
        later([handler] { handler->Invoke(S_OK, L"1"); });
        return S_OK;
    }
    HRESULT __stdcall Reload() override {
        note("reload");
        // The address is captured now, since a step still in the queue may change `source` before
        // the load runs. As in Navigate, the load goes ahead of the remaining steps.
        later([target = source] { play("load " + target); });
        run_scenario();
        return S_OK;
    }
    HRESULT __stdcall PostWebMessageAsJson(LPCWSTR json) override {
        return note("posted json " + to_utf8(json)), S_OK;
    }
    HRESULT __stdcall PostWebMessageAsString(LPCWSTR text) override {
        const std::string posted = to_utf8(text);
        note("posted " + posted);
        // The text must match exactly, spaces included. The answer then travels as an ordinary
        // "message" step, so it appears in the log and any $KEY in it is replaced.
        if (posted == R"({"closing":true})" && !close_answer.empty())
            later([] { play("message http://orvane.localhost/index.html " + close_answer); });
        return S_OK;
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
    FAKE_SLOT(6) FAKE_SLOT(8) FAKE_SLOT(9) FAKE_SLOT(10) FAKE_SLOT(11) FAKE_SLOT(12)
    FAKE_SLOT(13) FAKE_SLOT(14) FAKE_SLOT(15) FAKE_SLOT(16) FAKE_SLOT(18) FAKE_SLOT(19)
    FAKE_SLOT(20) FAKE_SLOT(21) FAKE_SLOT(22) FAKE_SLOT(24) FAKE_SLOT(26) FAKE_SLOT(28)
    FAKE_SLOT(29) FAKE_SLOT(30) FAKE_SLOT(35) FAKE_SLOT(36) FAKE_SLOT(37) FAKE_SLOT(38)
    FAKE_SLOT(39) FAKE_SLOT(40) FAKE_SLOT(41) FAKE_SLOT(42) FAKE_SLOT(43) FAKE_SLOT(45)
    FAKE_SLOT(46) FAKE_SLOT(47) FAKE_SLOT(48) FAKE_SLOT(49) FAKE_SLOT(50) FAKE_SLOT(51)
    FAKE_SLOT(52) FAKE_SLOT(53) FAKE_SLOT(54) FAKE_SLOT(56)

    com::Ptr<ICoreWebView2NavigationStartingEventHandler> navigation, frame_navigation;
    // Changed by play when a top-level navigation is not cancelled. Frames leave it alone.
    std::string source = "about:blank";  // the top document's address
    com::Ptr<ICoreWebView2PermissionRequestedEventHandler> permission;
    com::Ptr<ICoreWebView2ProcessFailedEventHandler> failed;
    com::Ptr<ICoreWebView2WebMessageReceivedEventHandler> message;
    com::Ptr<ICoreWebView2NewWindowRequestedEventHandler> new_window;
    com::Ptr<ICoreWebView2WebResourceRequestedEventHandler> request;

private:
    // Holds one handler per event: a second registration replaces the first. The token is the same
    // for every event, so it does not tell registrations apart.
    template <typename H>
    static HRESULT keep(com::Ptr<H>& slot, H* handler, Token* token) {
        slot = com::Ptr<H>::share(handler);
        token->value = 1;
        return S_OK;
    }
    // Belongs to the view, so a new controller with its new view can start a scenario again.
    bool navigated_ = false;
};

// The runtime's own drop target on its window inside the app's: what it is
// handed is what the document would get.
class DocumentDropTarget final : public Object<IDropTarget, IID_IDropTarget> {
public:
    // Each call writes a log line and accepts a copy. A test can thus tell whether a drag reached
    // the document or was answered by the shell's target in front of it.
    HRESULT __stdcall DragEnter(IDataObject*, DWORD, POINTL, DWORD* effect) override {
        note("document drag enter");
        *effect = DROPEFFECT_COPY;
        return S_OK;
    }
    HRESULT __stdcall DragOver(DWORD, POINTL, DWORD* effect) override {
        note("document drag over");
        *effect = DROPEFFECT_COPY;
        return S_OK;
    }
    HRESULT __stdcall DragLeave() override { return note("document drag leave"), S_OK; }
    HRESULT __stdcall Drop(IDataObject*, DWORD, POINTL, DWORD* effect) override {
        note("document drop");
        *effect = DROPEFFECT_COPY;
        return S_OK;
    }
};

class Controller;
class Environment;
com::Ptr<Environment> current_environment;
// Set by the newest Controller and used by play as the sender of events. It holds a reference, so
// the view outlives its controller until a reset or another controller replaces it.
com::Ptr<View> current_view;
// The app's window. Besides hosting the view's window, it is the origin for drag coordinates and
// the receiver of the "close" step.
HWND parent_window = nullptr;

// The newest controller's window, or null once that has closed. A drag step aimed at the view then
// logs that there is no drop target.
HWND view_window = nullptr;

class Controller final : public Object<ICoreWebView2Controller> {
public:
    // Like the runtime, it puts a window of its own into the app's and takes
    // drops there.
    Controller() : view_(com::Ptr<View>::adopt(new View)) {
        current_view = view_;
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"OrvaneFakeWebViewHost";
        // From the second controller on this fails because the class already exists, and the
        // existing class is used.
        RegisterClassW(&wc);
        RECT area{};
        // The window gets the size the app's client area has at this moment. put_Bounds only logs,
        // so later resizing does not reach it.
        GetClientRect(parent_window, &area);
        window_ = CreateWindowExW(0, wc.lpszClassName, L"", WS_CHILD | WS_VISIBLE, 0, 0,
                                  area.right, area.bottom, parent_window, nullptr, wc.hInstance,
                                  nullptr);
        target_ = com::Ptr<DocumentDropTarget>::adopt(new DocumentDropTarget);
        // Needs OLE initialized on this thread. A failure is logged instead of returned, since a
        // constructor has no result to give and the test reads the log.
        const HRESULT hr = RegisterDragDrop(window_, target_.get());
        if (FAILED(hr)) note("document drop target not registered: " + win32::hresult_text(hr));
        view_window = window_;
    }
    HRESULT __stdcall put_IsVisible(BOOL v) override { return note(v ? "visible" : "hidden"), S_OK; }
    HRESULT __stdcall put_Bounds(RECT r) override {
        // Logs the size and not the position: left 10, top 20, right 810, bottom 620 gives "bounds
        // 800x600".
        note("bounds " + std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top));
        return S_OK;
    }
    HRESULT __stdcall MoveFocus(int) override { return S_OK; }
    HRESULT __stdcall add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler*,
                                                Token* t) override {
        // The handler is not kept, so no scenario step can fire a key event; the log just shows
        // that the shell asked for one.
        note("accelerator handler");
        t->value = 2;
        return S_OK;
    }
    HRESULT __stdcall NotifyParentWindowPositionChanged() override { return S_OK; }
    HRESULT __stdcall Close() override {
        note("controller closed");
        // A second Close logs its line again and stops here, because the window is already gone.
        if (!window_) return S_OK;
        // The runtime takes back the target it registered: it must find its own.
        if (GetPropW(window_, L"OleDropTargetInterface") != target_.get())
            note("document drop target not found where it was left");
        // Comes after the check above, since revoking removes the window property that the check
        // reads, and before the window is destroyed, since it needs a live window.
        RevokeDragDrop(window_);
        DestroyWindow(window_);
        // A newer controller may have put its own window here, and that one must stay.
        if (view_window == window_) view_window = nullptr;
        window_ = nullptr;
        return S_OK;
    }
    HRESULT __stdcall get_CoreWebView2(ICoreWebView2** out) override {
        // The controller keeps its own reference, so the caller gets an extra one.
        view_->AddRef();
        *out = view_.get();
        return S_OK;
    }
    FAKE_SLOT(3) FAKE_SLOT(5) FAKE_SLOT(7) FAKE_SLOT(8) FAKE_SLOT(9) FAKE_SLOT(10) FAKE_SLOT(11)
    FAKE_SLOT(13) FAKE_SLOT(14) FAKE_SLOT(15) FAKE_SLOT(16) FAKE_SLOT(17) FAKE_SLOT(18)
    FAKE_SLOT(20) FAKE_SLOT(21) FAKE_SLOT(22)

private:
    com::Ptr<View> view_;
    HWND window_ = nullptr;
    com::Ptr<DocumentDropTarget> target_;
};

class Environment final : public Object<ICoreWebView2Environment> {
public:
    HRESULT __stdcall CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) override {
        note("controller requested");
        // Stored at once because the Controller constructor, which runs later in the queued task,
        // reads it to place its window.
        parent_window = parent;
        auto handler = com::Ptr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(h);
        later([handler] {
            // This local reference ends with the task. The controller lives on only if the handler
            // takes a reference of its own.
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
        // The body is read from the stream's current position in pieces until a read brings
        // nothing: 10000 bytes arrive as 4096, 4096 and 1808, then 0. A null stream gives an empty
        // body.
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

// ---------------------------------------------------------------- drags

// What a drag carries: one format, in global memory.
class DataObject final : public Object<IDataObject, IID_IDataObject> {
public:
    DataObject(CLIPFORMAT format, std::string bytes) : format_(format), bytes_(std::move(bytes)) {}
    HRESULT __stdcall GetData(FORMATETC* asked, STGMEDIUM* out) override {
        // Checks the request by the same rule QueryGetData reports, so the two cannot disagree.
        if (QueryGetData(asked) != S_OK) return DV_E_FORMATETC;
        // Every call allocates a new block. Movable memory has no address until it is locked,
        // hence the lock around the copy.
        HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes_.size());
        std::memcpy(GlobalLock(memory), bytes_.data(), bytes_.size());
        GlobalUnlock(memory);
        out->tymed = TYMED_HGLOBAL;
        out->hGlobal = memory;
        // With no object named here, the receiver owns the memory and frees it through
        // ReleaseStgMedium.
        out->pUnkForRelease = nullptr;
        return S_OK;
    }
    HRESULT __stdcall GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT __stdcall QueryGetData(FORMATETC* asked) override {
        // `tymed` is a set of flags, so a request that accepts several media still matches as long
        // as global memory is among them.
        return asked && asked->cfFormat == format_ && (asked->tymed & TYMED_HGLOBAL)
                   ? S_OK
                   : DV_E_FORMATETC;
    }
    HRESULT __stdcall GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
        if (out) out->ptd = nullptr;
        return E_NOTIMPL;
    }
    HRESULT __stdcall SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT __stdcall EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT __stdcall DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
        return OLE_E_ADVISENOTSUPPORTED;
    }
    HRESULT __stdcall DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT __stdcall EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

private:
    CLIPFORMAT format_;
    std::string bytes_;
};

// A file list as Explorer hands it over: the paths, each ended by a zero,
// and one more zero.
com::Ptr<DataObject> files_data(const std::string& paths) {
    // For "a|b" the list is a, zero, b, zero, zero: five wide characters, or 10 bytes. They follow
    // the 20-byte header, which makes 30 bytes in all.
    std::wstring list;
    std::istringstream in(paths);
    for (std::string path; std::getline(in, path, '|');) list += to_wide(path) + L'\0';
    list += L'\0';
    DROPFILES header{};
    // The offset from the start of the block to the first path, which here follows the header
    // directly.
    header.pFiles = sizeof header;
    header.fWide = TRUE;
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    bytes.append(reinterpret_cast<const char*>(list.data()), list.size() * sizeof(wchar_t));
    return com::Ptr<DataObject>::adopt(new DataObject(CF_HDROP, bytes));
}

com::Ptr<DataObject> text_data(const std::string& text) {
    // The closing zero is part of the data, because readers of this format look for it: "hi" takes
    // three characters, or 6 bytes.
    const std::wstring w = to_wide(text) + L'\0';
    return com::Ptr<DataObject>::adopt(new DataObject(
        CF_UNICODETEXT, std::string(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(wchar_t))));
}

// Set on drag-enter and passed again on drop, so both see the same object. A drop step therefore
// needs a drag-enter before it.
com::Ptr<DataObject> dragged;

// The target OLE would call for a drag over `where`: the web view's window,
// or a spot of the app's window that the web view does not cover.
IDropTarget* target_of(const std::string& where) {
    // Any word other than "window" means the web view. The result is the raw pointer that
    // RegisterDragDrop left as a window property, with no reference added, so it is good only
    // while the registration stands.
    const HWND hwnd = where == "window" ? parent_window : view_window;
    return hwnd ? static_cast<IDropTarget*>(GetPropW(hwnd, L"OleDropTargetInterface")) : nullptr;
}

// Scenario coordinates count from the app's client area, even for a drag over the web view. With
// that area at 100, 50 on the screen, a step's 10 20 becomes 110, 70.
POINTL on_screen(int x, int y) {
    POINT p{x, y};
    ClientToScreen(parent_window, &p);
    return POINTL{p.x, p.y};
}

// drag-enter WHERE X Y files PATH|PATH... or text TEXT; drag-over WHERE X Y;
// drag-leave WHERE; drop WHERE X Y.
void drag(const std::string& verb, std::istringstream& in) {
    std::string where;
    int x = 0, y = 0;
    in >> where;
    // Looked up anew for each step, so a target registered or replaced between two steps is the
    // one called.
    IDropTarget* target = target_of(where);
    if (!target) return note("no drop target on the " + where);
    // The source offers all three effects, 1 + 2 + 4 = 7, afresh in each step. The target
    // overwrites this with its choice, so "effect 7" in the log means it left the value untouched,
    // and "effect 1" is a copy.
    DWORD effect = DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK;
    // Leaving has neither a position nor an effect, so it returns before either is read or logged.
    if (verb == "drag-leave") {
        target->DragLeave();
        return;
    }
    in >> x >> y;
    if (verb == "drag-enter") {
        std::string kind, payload;
        in >> kind;
        // Takes the rest of the line, so paths and text may contain spaces. The blanks in front of
        // it are skipped.
        std::getline(in >> std::ws, payload);
        dragged = kind == "files" ? files_data(payload) : text_data(payload);
        target->DragEnter(dragged.get(), MK_LBUTTON, on_screen(x, y), &effect);
    } else if (verb == "drag-over") {
        target->DragOver(MK_LBUTTON, on_screen(x, y), &effect);
    } else {
        // The key state is 0 because a drop happens when the button is let go; the steps before it
        // report the left button as held.
        target->Drop(dragged.get(), 0, on_screen(x, y), &effect);
        dragged = nullptr;
    }
    note(verb + " effect " + std::to_string(effect));
}

// ---------------------------------------------------------------- scenario

std::string run_key() {
    // Cuts the text between the marker and the next quote out of the injected script: const key =
    // "abc" gives abc. Without the marker, a placeholder is returned and the message is still
    // sent, carrying a key that does not match.
    const std::string marker = "const key = \"";
    const auto at = injected_script.find(marker);
    if (at == std::string::npos) return "no-key-found";
    const auto start = at + marker.size();
    return injected_script.substr(start, injected_script.find('"', start) - start);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains `from` is not
    // replaced again. `from` must not be empty, or the loop would not end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

void play(const std::string& step) {
    // Runs one step of the form "verb first rest". A step that fires an event calls the handler
    // the shell registered for it, so that handler must be in place by then. An unknown verb is
    // logged and does nothing.
    std::istringstream in(step);
    std::string verb, first;
    in >> verb >> first;
    std::string rest;
    std::getline(in, rest);
    // Just the one separating space is dropped; further spaces belong to the message.
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    // Logged before the step runs, so whatever the shell does in response appears below it. The
    // line shows $KEY as written, not the key.
    note("> " + step);
    // A reference of its own keeps the view alive through the step, even if a handler brings about
    // a reset or a new controller.
    auto view = current_view;
    if (verb == "request") {
        auto args = com::Ptr<RequestArgs>::adopt(new RequestArgs(first));
        view->request->Invoke(view.get(), args.get());
        if (!args->response_) return note("no response");
        const Response& r = *args->response_.get();
        // Logs the full size but no more than the first 40 bytes of the body, which keeps large
        // files out of the log.
        note("response " + std::to_string(r.status) + " [" + r.headers + "] " +
             std::to_string(r.body.size()) + " bytes: " + r.body.substr(0, 40));
    } else if (verb == "message") {
        // Filled in now and not when the scenario is set, because the key is known only after the
        // shell has injected its script.
        replace_all(rest, "$KEY", run_key());
        auto args = com::Ptr<MessageArgs>::adopt(new MessageArgs(first, rest));
        view->message->Invoke(view.get(), args.get());
    } else if (verb == "navigate" || verb == "click" || verb == "load" || verb == "frame" ||
               verb == "frame-click") {
        // A page script's navigation, a user's link or form, the runtime's
        // start of the shell's own load, and the same in a frame.
        const bool frame = verb.rfind("frame", 0) == 0;
        // "navigate" and "frame" stand for scripts and count as not started by the user; the other
        // three count as the user's.
        const BOOL user = verb == "click" || verb == "load" || verb == "frame-click";
        auto args = com::Ptr<NavigationArgs>::adopt(new NavigationArgs(first, user));
        (frame ? view->frame_navigation : view->navigation)->Invoke(view.get(), args.get());
        note(std::string(args->cancel_ ? "cancelled " : "allowed ") + first);
        // Only a top-level navigation that the shell let through changes the address later
        // reported by get_Source and used by Reload.
        if (!frame && !args->cancel_) view->source = first;
    } else if (verb == "new-window") {
        auto args = com::Ptr<NewWindowArgs>::adopt(new NewWindowArgs(first));
        view->new_window->Invoke(view.get(), args.get());
        note(std::string(args->handled_ ? "no new window for " : "new window for ") + first);
    } else if (verb == "permission") {
        auto args = com::Ptr<PermissionArgs>::adopt(new PermissionArgs);
        view->permission->Invoke(view.get(), args.get());
        note("permission state " + std::to_string(args->state_));
    } else if (verb == "process-failed") {
        // The step needs a number here; std::stoi throws on anything else.
        auto args = com::Ptr<FailedArgs>::adopt(new FailedArgs(std::stoi(first)));
        view->failed->Invoke(view.get(), args.get());
    } else if (verb.rfind("drag-", 0) == 0 || verb == "drop") {
        // The drag verbs have more fields than the split above provides, so the step is read again
        // from behind the verb. That counts on the step starting with the verb, without leading
        // blanks.
        std::istringstream args(step.substr(verb.size()));
        drag(verb, args);
    } else if (verb == "close") {
        // Posted, not sent: the app's window handles it after this step has returned, as with a
        // click on its close button.
        PostMessageW(parent_window, WM_CLOSE, 0, 0);
    } else if (verb == "answer-close") {
        // Has to come before the shell announces the closing. Given without text, it clears an
        // earlier answer, and the document stays silent again.
        close_answer = first + (rest.empty() ? "" : " " + rest);
    }
}

// Steps run one by one, each from the message window, after the one before
// has returned. A process failure ends the page; the steps after it wait for
// the next navigation or reload.
void run_scenario() {
    // Steps leave the list as they are queued, so the next call goes on where this one stopped.
    // With "click A", "process-failed 1", "click B", the first call queues two; a reload then
    // queues its load and "click B".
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
    // The options may be null or lack this interface. Either way `asked` stays empty and no
    // options line is logged.
    if (options) options->QueryInterface(ICoreWebView2EnvironmentOptions::iid,
                                         reinterpret_cast<void**>(asked.put()));
    if (asked) {
        LPWSTR target = nullptr, arguments = nullptr;
        // Starts as on, so "off" in the log proves that the options said so.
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
        // Held globally as well, so unlike a controller the environment survives the handler's
        // return even if the handler takes no reference.
        current_environment = com::Ptr<Environment>::adopt(new Environment);
        handler->Invoke(S_OK, current_environment.get());
    });
    return S_OK;
}

// For the test: forget everything an earlier test left, its log, its
// scenario, its pending events and its objects.
__declspec(dllexport) void orvane_fake_reset() {
    // The task window stays for the next test, and its leftover messages find an empty queue. No
    // web view window is destroyed here, just forgotten: that is the work of Controller::Close.
    log_text.clear();
    scenario.clear();
    injected_script.clear();
    close_answer.clear();
    tasks.clear();
    current_view = nullptr;
    current_environment = nullptr;
    parent_window = nullptr;
    view_window = nullptr;
    dragged = nullptr;
}

// For the test: the steps to play, one a line.
__declspec(dllexport) void orvane_fake_scenario(const char* text) {
    // Steps are added behind those already waiting, and empty lines are skipped. They must be set
    // before the shell navigates, because that call queues what is in the list at the time.
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) scenario.push_back(line);
}

// For the test: a line of its own in the same log, to see the order.
__declspec(dllexport) void orvane_fake_note(const char* line) { note(line); }

// Points into the live log. The next line noted or a reset can make the pointer stale, so a test
// should copy the text before going on.
__declspec(dllexport) const char* orvane_fake_log() { return log_text.c_str(); }

}  // extern "C"
