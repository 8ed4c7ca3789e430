/*
 * Sets out by hand the COM vtables through which a host drives the web view and is called back by
 * it. Control starts at the function type near the end, whose handler receives an environment; the
 * environment makes a controller for a parent window, and the controller gives out the view
 * itself. The handler structs run the other way: the host implements them and the runtime calls
 * their Invoke. IUnknown fills slots 0 to 2, so the first method of an interface derived straight
 * from it has slot 3. Reordering, adding or removing a virtual method shifts the slots after it,
 * and calls then land in the wrong function without any compile error.
 */
#pragma once

// The web view's COM interfaces, as far as the Windows shell uses them.
// Methods sit in their vtable slots in order; a slot the shell never calls is
// held by a placeholder named after its number, so that every named method
// lands where the runtime has it. A released interface never changes, so
// these hold for every runtime from the first stable release on.

#include <eventtoken.h>
#include <objidl.h>
#include <unknwn.h>
#include <windows.h>

namespace orvane::shell::wv2 {

// The placeholder of slot N: never called, only keeping the slots after it.
#define ORVANE_WV2_SLOT(n) virtual HRESULT __stdcall slot_##n() = 0

using Token = EventRegistrationToken;

// These constants are plain ints, since the methods below take and return the runtime's
// enumerations as int. The numbers are part of the binary interface and cannot be renumbered.
inline constexpr int kResourceContextAll = 0;
inline constexpr int kMoveFocusProgrammatic = 0;
inline constexpr int kBrowserProcessExited = 0;
inline constexpr int kRenderProcessExited = 1;
inline constexpr int kRenderProcessUnresponsive = 2;
inline constexpr int kKeyDown = 0;
// Windows reports a key pressed with Alt held as a system key, so Alt+F4 arrives with kind 2 and
// not 0. Code that looks for key presses has to accept both kinds.
inline constexpr int kSystemKeyDown = 2;
inline constexpr int kPermissionDeny = 2;

// The handlers name these types in their Invoke before the types themselves are defined, and the
// view in turn takes handlers, so some forward declarations are needed whatever the order.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;

// An opaque response object: made by the environment, handed back to it.
struct ICoreWebView2WebResourceResponse : IUnknown {};

// Here the host is the implementer and the runtime the caller, so the slots are real methods
// rather than placeholders. The entry point takes the options as a bare IUnknown, which means that
// QueryInterface has to answer to this iid for the values to be found.
struct ICoreWebView2EnvironmentOptions : IUnknown {
    // A static member takes no room in the object and no slot in the vtable, so the iid can sit
    // beside the methods without changing the layout.
    static constexpr GUID iid{0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};
    // A string handed out here passes to the caller, which frees it with CoTaskMemFree. An
    // implementation must therefore allocate it with CoTaskMemAlloc and not with new or malloc.
    virtual HRESULT __stdcall get_AdditionalBrowserArguments(LPWSTR* value) = 0;
    virtual HRESULT __stdcall put_AdditionalBrowserArguments(LPCWSTR value) = 0;
    virtual HRESULT __stdcall get_Language(LPWSTR* value) = 0;
    virtual HRESULT __stdcall put_Language(LPCWSTR value) = 0;
    virtual HRESULT __stdcall get_TargetCompatibleBrowserVersion(LPWSTR* value) = 0;
    virtual HRESULT __stdcall put_TargetCompatibleBrowserVersion(LPCWSTR value) = 0;
    virtual HRESULT __stdcall get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) = 0;
    virtual HRESULT __stdcall put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) = 0;
};

// Creation is asynchronous: the entry point's own return value only tells whether the request was
// started, and the outcome comes later as `result`.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
    static constexpr GUID iid{0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
    // Check `result` before using `environment`. The pointer is lent for the length of the call,
    // so a host that keeps it must AddRef it.
    virtual HRESULT __stdcall Invoke(HRESULT result, ICoreWebView2Environment* environment) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
    static constexpr GUID iid{0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
    // The same rule holds for the controller: without an AddRef it may be released once Invoke
    // returns, and the view would go with it.
    virtual HRESULT __stdcall Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};

struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
    static constexpr GUID iid{0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
    // `id` names the registered script and belongs to the runtime, so it has to be copied if it is
    // wanted after the call.
    virtual HRESULT __stdcall Invoke(HRESULT result, LPCWSTR id) = 0;
};

struct ICoreWebView2Environment : IUnknown {
    static constexpr GUID iid{0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
    // The HWND must outlive the controller's use of it, as the view is shown as a child of that
    // window. The controller itself arrives through the handler.
    virtual HRESULT __stdcall CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
    // The result comes back through `response` at once, with a reference the caller must release.
    // It answers a request only when it is then passed to put_Response.
    virtual HRESULT __stdcall CreateWebResourceResponse(
        IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
        ICoreWebView2WebResourceResponse** response) = 0;
    // As with the other LPWSTR* getters called by the host, the string is allocated for the
    // caller, who frees it with CoTaskMemFree.
    virtual HRESULT __stdcall get_BrowserVersionString(LPWSTR* version) = 0;
};

struct ICoreWebView2Settings : IUnknown {
    static constexpr GUID iid{0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
    // The settings have a getter before each setter; a placeholder keeps the getter's place, so
    // put_IsWebMessageEnabled comes out at slot 6 after slots 3, 4 and 5.
    ORVANE_WV2_SLOT(3);
    ORVANE_WV2_SLOT(4);
    ORVANE_WV2_SLOT(5);
    virtual HRESULT __stdcall put_IsWebMessageEnabled(BOOL enabled) = 0;
    ORVANE_WV2_SLOT(7);
    ORVANE_WV2_SLOT(8);
    ORVANE_WV2_SLOT(9);
    virtual HRESULT __stdcall put_IsStatusBarEnabled(BOOL enabled) = 0;
    ORVANE_WV2_SLOT(11);
    virtual HRESULT __stdcall put_AreDevToolsEnabled(BOOL enabled) = 0;
    ORVANE_WV2_SLOT(13);
    virtual HRESULT __stdcall put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;
    ORVANE_WV2_SLOT(15);
    virtual HRESULT __stdcall put_AreHostObjectsAllowed(BOOL allowed) = 0;
    ORVANE_WV2_SLOT(17);
    virtual HRESULT __stdcall put_IsZoomControlEnabled(BOOL enabled) = 0;
    ORVANE_WV2_SLOT(19);
    ORVANE_WV2_SLOT(20);
};

// Extends the settings through a second version that adds slots 21 and 22.
struct ICoreWebView2Settings3 : ICoreWebView2Settings {
    static constexpr GUID iid{0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};
    // Numbering goes on from the base, whose last slot is 20. Reusing a base number here would
    // override that base method instead of adding an entry, and the setter below would move up one
    // place. With 21, 22 and 23 held, it lands at 24.
    ORVANE_WV2_SLOT(21);
    ORVANE_WV2_SLOT(22);
    ORVANE_WV2_SLOT(23);
    virtual HRESULT __stdcall put_AreBrowserAcceleratorKeysEnabled(BOOL enabled) = 0;
};

struct ICoreWebView2WebResourceRequest : IUnknown {
    static constexpr GUID iid{0x97055cd4, 0x512c, 0x4264, {0x8b, 0x5f, 0xe3, 0xf4, 0x46, 0xce, 0xa6, 0xa5}};
    virtual HRESULT __stdcall get_Uri(LPWSTR* uri) = 0;
    ORVANE_WV2_SLOT(4);
    virtual HRESULT __stdcall get_Method(LPWSTR* method) = 0;
};

// The request is read and answered through the same object. If put_Response is not called, the
// runtime goes on to load the address in its usual way.
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
    static constexpr GUID iid{0x453e667f, 0x12c7, 0x49d4, {0xbe, 0x6d, 0xdd, 0xbe, 0x79, 0x56, 0xf5, 0x7a}};
    // The request comes with a reference of its own, which the caller releases apart from the
    // arguments.
    virtual HRESULT __stdcall get_Request(ICoreWebView2WebResourceRequest** request) = 0;
    ORVANE_WV2_SLOT(4);
    virtual HRESULT __stdcall put_Response(ICoreWebView2WebResourceResponse* response) = 0;
};

struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
    static constexpr GUID iid{0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
    virtual HRESULT __stdcall Invoke(ICoreWebView2* sender,
                                     ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
    static constexpr GUID iid{0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
    virtual HRESULT __stdcall get_Source(LPWSTR* source) = 0;
    ORVANE_WV2_SLOT(4);
    // This fails when the page posted something other than a string, so the HRESULT has to be
    // checked before `message` is read.
    virtual HRESULT __stdcall TryGetWebMessageAsString(LPWSTR* message) = 0;
};

struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
    static constexpr GUID iid{0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
    virtual HRESULT __stdcall Invoke(ICoreWebView2* sender,
                                     ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
    static constexpr GUID iid{0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}};
    virtual HRESULT __stdcall get_Uri(LPWSTR* uri) = 0;
    // True for a user's gesture (a link followed, a form sent) and for the
    // program's own Navigate and Reload; false for a page script's.
    virtual HRESULT __stdcall get_IsUserInitiated(BOOL* user) = 0;
    ORVANE_WV2_SLOT(5);
    ORVANE_WV2_SLOT(6);
    ORVANE_WV2_SLOT(7);
    // The choice must be made before Invoke returns, because the navigation goes on as soon as the
    // handler is done.
    virtual HRESULT __stdcall put_Cancel(BOOL cancel) = 0;
};

struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
    static constexpr GUID iid{0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
    virtual HRESULT __stdcall Invoke(ICoreWebView2* sender,
                                     ICoreWebView2NavigationStartingEventArgs* args) = 0;
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
    static constexpr GUID iid{0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
    virtual HRESULT __stdcall get_Uri(LPWSTR* uri) = 0;
    ORVANE_WV2_SLOT(4);
    ORVANE_WV2_SLOT(5);
    // Setting this to TRUE without supplying a window keeps the runtime from opening a popup of
    // its own.
    virtual HRESULT __stdcall put_Handled(BOOL handled) = 0;
};

struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
    static constexpr GUID iid{0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
    virtual HRESULT __stdcall Invoke(ICoreWebView2* sender,
                                     ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

struct ICoreWebView2AcceleratorKeyPressedEventArgs : IUnknown {
    static constexpr GUID iid{0x9f760f8a, 0xfb79, 0x42be, {0x99, 0x90, 0x7b, 0x56, 0x90, 0x0f, 0xa9, 0xc7}};
    virtual HRESULT __stdcall get_KeyEventKind(int* kind) = 0;
    virtual HRESULT __stdcall get_VirtualKey(UINT* key) = 0;
    ORVANE_WV2_SLOT(5);
    ORVANE_WV2_SLOT(6);
    ORVANE_WV2_SLOT(7);
    virtual HRESULT __stdcall put_Handled(BOOL handled) = 0;
};

struct ICoreWebView2AcceleratorKeyPressedEventHandler : IUnknown {
    static constexpr GUID iid{0xb29c7e28, 0xfa79, 0x41a8, {0x8e, 0x44, 0x65, 0x81, 0x1c, 0x76, 0xdc, 0xb2}};
    // The sender is the controller and not the view, since this event is registered on the
    // controller.
    virtual HRESULT __stdcall Invoke(ICoreWebView2Controller* sender,
                                     ICoreWebView2AcceleratorKeyPressedEventArgs* args) = 0;
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
    static constexpr GUID iid{0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}};
    // The value compares with kBrowserProcessExited, kRenderProcessExited and
    // kRenderProcessUnresponsive, but the runtime can report other kinds too, so a handler needs a
    // default case.
    virtual HRESULT __stdcall get_ProcessFailedKind(int* kind) = 0;
};

struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
    static constexpr GUID iid{0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
    virtual HRESULT __stdcall Invoke(ICoreWebView2* sender,
                                     ICoreWebView2ProcessFailedEventArgs* args) = 0;
};

struct ICoreWebView2PermissionRequestedEventArgs : IUnknown {
    static constexpr GUID iid{0x973ae2ef, 0xff18, 0x4894, {0x8f, 0xb2, 0x3c, 0x75, 0x8f, 0x04, 0x68, 0x10}};
    ORVANE_WV2_SLOT(3);
    ORVANE_WV2_SLOT(4);
    ORVANE_WV2_SLOT(5);
    ORVANE_WV2_SLOT(6);
    // The state stands for the answer to the request; kPermissionDeny refuses it without a prompt
    // to the user.
    virtual HRESULT __stdcall put_State(int state) = 0;
};

struct ICoreWebView2PermissionRequestedEventHandler : IUnknown {
    static constexpr GUID iid{0x15e1c6a3, 0xc72a, 0x4df3, {0x91, 0xd7, 0xd0, 0x97, 0xfb, 0xec, 0x6b, 0xfd}};
    virtual HRESULT __stdcall Invoke(ICoreWebView2* sender,
                                     ICoreWebView2PermissionRequestedEventArgs* args) = 0;
};

struct ICoreWebView2 : IUnknown {
    static constexpr GUID iid{0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
    // The returned object is the first settings version. Later setters, such as the one for
    // accelerator keys, need a QueryInterface for the later iid, which fails on a runtime that
    // lacks it.
    virtual HRESULT __stdcall get_Settings(ICoreWebView2Settings** settings) = 0;
    virtual HRESULT __stdcall get_Source(LPWSTR* uri) = 0;
    virtual HRESULT __stdcall Navigate(LPCWSTR uri) = 0;
    ORVANE_WV2_SLOT(6);
    // `token` receives the number that identifies this registration, and the runtime keeps a
    // reference to the handler while it stands.
    virtual HRESULT __stdcall add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                     Token* token) = 0;
    ORVANE_WV2_SLOT(8);
    ORVANE_WV2_SLOT(9);
    ORVANE_WV2_SLOT(10);
    ORVANE_WV2_SLOT(11);
    ORVANE_WV2_SLOT(12);
    ORVANE_WV2_SLOT(13);
    ORVANE_WV2_SLOT(14);
    ORVANE_WV2_SLOT(15);
    ORVANE_WV2_SLOT(16);
    // It takes the same handler type as add_NavigationStarting, but reports navigations inside
    // frames, which the top-level event does not cover.
    virtual HRESULT __stdcall add_FrameNavigationStarting(
        ICoreWebView2NavigationStartingEventHandler* handler, Token* token) = 0;
    ORVANE_WV2_SLOT(18);
    ORVANE_WV2_SLOT(19);
    ORVANE_WV2_SLOT(20);
    ORVANE_WV2_SLOT(21);
    ORVANE_WV2_SLOT(22);
    virtual HRESULT __stdcall add_PermissionRequested(
        ICoreWebView2PermissionRequestedEventHandler* handler, Token* token) = 0;
    ORVANE_WV2_SLOT(24);
    virtual HRESULT __stdcall add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                Token* token) = 0;
    ORVANE_WV2_SLOT(26);
    // The script applies to documents created after it is registered, so the first Navigate should
    // wait for the completion handler if that page depends on it.
    virtual HRESULT __stdcall AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
    ORVANE_WV2_SLOT(28);
    ORVANE_WV2_SLOT(29);
    ORVANE_WV2_SLOT(30);
    virtual HRESULT __stdcall Reload() = 0;
    virtual HRESULT __stdcall PostWebMessageAsJson(LPCWSTR json) = 0;
    virtual HRESULT __stdcall PostWebMessageAsString(LPCWSTR text) = 0;
    virtual HRESULT __stdcall add_WebMessageReceived(
        ICoreWebView2WebMessageReceivedEventHandler* handler, Token* token) = 0;
    ORVANE_WV2_SLOT(35);
    ORVANE_WV2_SLOT(36);
    ORVANE_WV2_SLOT(37);
    ORVANE_WV2_SLOT(38);
    ORVANE_WV2_SLOT(39);
    ORVANE_WV2_SLOT(40);
    ORVANE_WV2_SLOT(41);
    ORVANE_WV2_SLOT(42);
    ORVANE_WV2_SLOT(43);
    virtual HRESULT __stdcall add_NewWindowRequested(
        ICoreWebView2NewWindowRequestedEventHandler* handler, Token* token) = 0;
    ORVANE_WV2_SLOT(45);
    ORVANE_WV2_SLOT(46);
    ORVANE_WV2_SLOT(47);
    ORVANE_WV2_SLOT(48);
    ORVANE_WV2_SLOT(49);
    ORVANE_WV2_SLOT(50);
    ORVANE_WV2_SLOT(51);
    ORVANE_WV2_SLOT(52);
    ORVANE_WV2_SLOT(53);
    ORVANE_WV2_SLOT(54);
    virtual HRESULT __stdcall add_WebResourceRequested(
        ICoreWebView2WebResourceRequestedEventHandler* handler, Token* token) = 0;
    ORVANE_WV2_SLOT(56);
    // add_WebResourceRequested alone reports nothing: the event is raised only for addresses that
    // match a filter added here.
    virtual HRESULT __stdcall AddWebResourceRequestedFilter(LPCWSTR uri, int context) = 0;
};

struct ICoreWebView2Controller : IUnknown {
    static constexpr GUID iid{0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
    ORVANE_WV2_SLOT(3);
    virtual HRESULT __stdcall put_IsVisible(BOOL visible) = 0;
    ORVANE_WV2_SLOT(5);
    // The rectangle holds edges in the parent's client coordinates, not a width and height: a view
    // 800 wide that starts at 100 has a right edge of 900.
    virtual HRESULT __stdcall put_Bounds(RECT bounds) = 0;
    ORVANE_WV2_SLOT(7);
    ORVANE_WV2_SLOT(8);
    ORVANE_WV2_SLOT(9);
    ORVANE_WV2_SLOT(10);
    ORVANE_WV2_SLOT(11);
    virtual HRESULT __stdcall MoveFocus(int reason) = 0;
    ORVANE_WV2_SLOT(13);
    ORVANE_WV2_SLOT(14);
    ORVANE_WV2_SLOT(15);
    ORVANE_WV2_SLOT(16);
    ORVANE_WV2_SLOT(17);
    ORVANE_WV2_SLOT(18);
    virtual HRESULT __stdcall add_AcceleratorKeyPressed(
        ICoreWebView2AcceleratorKeyPressedEventHandler* handler, Token* token) = 0;
    ORVANE_WV2_SLOT(20);
    ORVANE_WV2_SLOT(21);
    ORVANE_WV2_SLOT(22);
    virtual HRESULT __stdcall NotifyParentWindowPositionChanged() = 0;
    // Close ends the view and lets go of its window; calls made on the view afterwards fail.
    virtual HRESULT __stdcall Close() = 0;
    virtual HRESULT __stdcall get_CoreWebView2(ICoreWebView2** webview) = 0;
};

#undef ORVANE_WV2_SLOT

// The runtime library's entry point.
using CreateEnvironmentInternal = HRESULT(__stdcall*)(
    bool, int runtime_type, PCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
// The name is a narrow string because GetProcAddress takes export names as char, even in a program
// that uses wide strings elsewhere.
inline constexpr const char* kCreateEnvironmentExport = "CreateWebViewEnvironmentWithOptionsInternal";

}  // namespace orvane::shell::wv2
