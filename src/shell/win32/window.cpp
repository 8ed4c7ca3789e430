// The native window and the window events it reports.

#include <windows.h>

#include <climits>

#include "shell_win32.hpp"
#include "errors.hpp"

namespace orvane::shell::win32 {

namespace {

constexpr const wchar_t* kWindowClass = L"OrvaneWindow";
// The icon group the executable carries, until the setup step sets its own.
constexpr WORD kProgramIcon = 32512;

// GetDpiForSystem is looked up at run time because older Windows lacks it; a direct import would
// keep the program from starting there. Without it the result is 96, meaning no scaling.
UINT system_dpi() {
    using GetDpi = UINT(WINAPI*)();
    if (HMODULE user32 = GetModuleHandleW(L"user32.dll"))
        if (auto* get = reinterpret_cast<GetDpi>(
                reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForSystem"))))
            return get();
    return USER_DEFAULT_SCREEN_DPI;
}

UINT window_dpi(HWND hwnd) {
    using GetDpi = UINT(WINAPI*)(HWND);
    if (HMODULE user32 = GetModuleHandleW(L"user32.dll"))
        if (auto* get = reinterpret_cast<GetDpi>(
                reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForWindow"))))
            if (UINT dpi = get(hwnd)) return dpi;
    return system_dpi();
}

constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;

// The outer size of a window whose inner size is `width` × `height` logical
// pixels at `dpi`.
SIZE outer_size(int width, int height, UINT dpi) {
    // At 144 dpi an inner size of 800 × 600 becomes 1200 × 900 physical pixels, before the frame
    // is added.
    RECT r{0, 0, MulDiv(width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
           MulDiv(height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
    AdjustWindowRectEx(&r, kStyle, FALSE, 0);
    // The adjustment moves the left and top edges below zero, so the size is the difference of the
    // edges and not the right and bottom values alone.
    return SIZE{r.right - r.left, r.bottom - r.top};
}

// The registry value is 1 for light and 0 for dark. If it is absent or not a DWORD the read fails,
// and the answer is light.
bool system_prefers_dark() {
    DWORD light = 1, bytes = sizeof light;
    if (RegGetValueW(HKEY_CURRENT_USER,
                     L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light,
                     &bytes) != ERROR_SUCCESS)
        return false;
    return light == 0;
}

bool register_class() {
    // The static runs the registration once and keeps its result, so later windows share the
    // class. A class that already exists counts as success.
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = Win32Window::window_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hIcon = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(kProgramIcon));
        wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
        // Windows takes a system colour index plus one here, so that index 0 is not mistaken for
        // no brush.
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        wc.lpszClassName = kWindowClass;
        return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    return registered;
}

}  // namespace

Win32Window::Win32Window(Win32Shell& shell, WindowConfig config)
    : shell_(shell), config_(std::move(config)) {}

Win32Window::~Win32Window() {
    // The web view goes first, while its parent window still exists.
    drop_web_view();
    if (hwnd_) {
        // Clearing the pointer sends the messages raised by DestroyWindow to the default
        // procedure, not to an object half destroyed. On this path no "Destroyed" event is emitted
        // and window_destroyed is not called.
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
    if (icon_) DestroyIcon(icon_);
}

Result<Unit> Win32Window::create() {
    if (!register_class()) return Error{system_message(GetLastError())};
    const SIZE size = outer_size(config_.width, config_.height, system_dpi());
    DWORD style = kStyle;
    if (!config_.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
    // The theme is read before the window exists, so that the first WM_SETTINGCHANGE has a true
    // state to compare with.
    dark_ = system_prefers_dark();
    // `this` travels as the creation parameter to window_proc, which stores hwnd_ during this
    // call. That is why take_file_drops can follow without hwnd_ being set here.
    const HWND hwnd = CreateWindowExW(0, kWindowClass, to_wide(config_.title).c_str(), style,
                                      CW_USEDEFAULT, CW_USEDEFAULT, size.cx, size.cy, nullptr,
                                      nullptr, GetModuleHandleW(nullptr), this);
    if (!hwnd) return Error{system_message(GetLastError())};
    if (config_.take_file_drops) take_file_drops();
    if (config_.visible) {
        ShowWindow(hwnd, config_.focused ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE);
        UpdateWindow(hwnd);
    }
    return success();
}

Result<bool> Win32Window::is_visible() const {
    if (!hwnd_) return Error{"the window is gone"};
    // A minimized or fully covered window still counts as visible.
    return IsWindowVisible(hwnd_) != FALSE;
}

Result<Unit> Win32Window::show() {
    if (!hwnd_) return Error{"the window is gone"};
    ShowWindow(hwnd_, SW_SHOW);
    return success();
}

Result<Unit> Win32Window::hide() {
    if (!hwnd_) return Error{"the window is gone"};
    ShowWindow(hwnd_, SW_HIDE);
    return success();
}

Result<Unit> Win32Window::focus() {
    if (!hwnd_) return Error{"the window is gone"};
    // Windows may refuse to bring the window forward when another program has the foreground; the
    // result is success all the same.
    SetForegroundWindow(hwnd_);
    if (controller_) controller_->MoveFocus(wv2::kMoveFocusProgrammatic);
    return success();
}

Result<Unit> Win32Window::set_icon(const Icon& icon) {
    if (!hwnd_) return Error{"the window is gone"};
    // The copy below runs over all of icon.rgba into an image of width × height × 4 bytes, so the
    // sizes must agree before anything is written.
    if (auto whole = check_icon(icon); !whole) return whole;
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = icon.width;
    header.bV5Height = -icon.height;  // rows top to bottom
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* pixels = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                      DIB_RGB_COLORS, &pixels, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (!colour) return Error{"the icon could not be made into an image"};
    auto* out = static_cast<std::uint8_t*>(pixels);
    for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
        // The masks put blue in the lowest byte, so red and blue trade places: the RGBA bytes 10,
        // 20, 30, 255 are written as 30, 20, 10, 255.
        out[i + 0] = icon.rgba[i + 2];
        out[i + 1] = icon.rgba[i + 1];
        out[i + 2] = icon.rgba[i + 0];
        out[i + 3] = icon.rgba[i + 3];
    }
    HBITMAP mask = CreateBitmap(icon.width, icon.height, 1, 1, nullptr);
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = colour;
    info.hbmMask = mask;
    HICON made = CreateIconIndirect(&info);
    // CreateIconIndirect copies both bitmaps, so they are deleted here whether or not it
    // succeeded.
    DeleteObject(colour);
    if (mask) DeleteObject(mask);
    if (!made) return Error{"the icon could not be made into an image"};
    SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(made));
    SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(made));
    // The old icon is destroyed only after the window has been given the new one, since WM_SETICON
    // does not pass ownership and the window would otherwise hold a dead handle.
    if (icon_) DestroyIcon(icon_);
    icon_ = made;
    return success();
}

Result<Unit> Win32Window::request_attention() {
    if (!hwnd_) return Error{"the window is gone"};
    if (GetForegroundWindow() == hwnd_) return success();
    // The caption and taskbar button flash until the window comes to the
    // foreground; Windows stops it then, so nothing here has to.
    FLASHWINFO flash{};
    flash.cbSize = sizeof flash;
    flash.hwnd = hwnd_;
    flash.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;
    FlashWindowEx(&flash);
    return success();
}

void Win32Window::emit(const std::string& description) {
    shell_.window_event(config_.label, description);
}

UINT Win32Window::dpi() const { return window_dpi(hwnd_); }

void Win32Window::fit_web_view() {
    if (!controller_ || !hwnd_) return;
    RECT client{};
    GetClientRect(hwnd_, &client);
    controller_->put_Bounds(client);
}

LRESULT CALLBACK Win32Window::window_proc(HWND hwnd, UINT message, WPARAM wparam,
                                          LPARAM lparam) {
    // WM_NCCREATE brings the object pointer. Messages sent before it, such as the first
    // WM_GETMINMAXINFO, find no pointer and take the default path below.
    if (message == WM_NCCREATE) {
        auto* self = static_cast<Win32Window*>(
            reinterpret_cast<const CREATESTRUCTW*>(lparam)->lpCreateParams);
        self->hwnd_ = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, message, wparam, lparam);
    return self->handle(message, wparam, lparam);
}

LRESULT Win32Window::handle(UINT message, WPARAM wparam, LPARAM lparam) {
    // The local copy is needed because WM_NCDESTROY clears hwnd_ and then still passes the handle
    // on.
    const HWND hwnd = hwnd_;
    switch (message) {
    case WM_GETMINMAXINFO: {
        // One limit alone is enough: with a minimum width of 400 and a height of 0, the height
        // limit is just that of the frame.
        if (config_.min_width > 0 || config_.min_height > 0) {
            const SIZE min = outer_size(config_.min_width, config_.min_height, dpi());
            auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
            info->ptMinTrackSize.x = min.cx;
            info->ptMinTrackSize.y = min.cy;
        }
        return 0;
    }
    case WM_SIZE: {
        fit_web_view();
        // Minimizing reports no size and leaves the last one stored, so a window that goes from
        // 800 × 600 to minimized and back emits nothing.
        if (wparam == SIZE_MINIMIZED) break;
        const int width = LOWORD(lparam), height = HIWORD(lparam);
        if (width != last_width_ || height != last_height_) {
            last_width_ = width;
            last_height_ = height;
            emit(resized_event(width, height));
        }
        break;
    }
    case WM_MOVE: {
        if (controller_) controller_->NotifyParentWindowPositionChanged();
        RECT r{};
        // The position reported is that of the outer frame, whereas lparam holds the client
        // area's. A minimized window is parked off screen, so its place is not reported.
        GetWindowRect(hwnd, &r);
        if (IsIconic(hwnd)) break;
        if (r.left != last_x_ || r.top != last_y_) {
            last_x_ = r.left;
            last_y_ = r.top;
            emit(moved_event(r.left, r.top));
        }
        break;
    }
    case WM_ACTIVATE: {
        const bool active = LOWORD(wparam) != WA_INACTIVE;
        emit(active ? "Focused(true)" : "Focused(false)");
        if (active && controller_) controller_->MoveFocus(wv2::kMoveFocusProgrammatic);
        break;
    }
    case WM_DPICHANGED: {
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        // The resize is done first, so the client size measured next is the new one. If it
        // changes, WM_SIZE runs inside this call and the resize event precedes the scale event.
        SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        RECT client{};
        GetClientRect(hwnd, &client);
        // The high word is the new dpi: 144 / 96 gives a scale of 1.5.
        emit(scale_factor_event(HIWORD(wparam) / static_cast<double>(USER_DEFAULT_SCREEN_DPI),
                                client.right, client.bottom));
        return 0;
    }
    case WM_SETTINGCHANGE: {
        const auto* area = reinterpret_cast<const wchar_t*>(lparam);
        if (area && lstrcmpW(area, L"ImmersiveColorSet") == 0) {
            const bool dark = system_prefers_dark();
            // Windows can broadcast this message several times for one change, and for changes
            // other than light or dark, so an event is emitted only when the state differs.
            if (dark != dark_) {
                dark_ = dark;
                emit(dark ? "ThemeChanged(Dark)" : "ThemeChanged(Light)");
            }
        }
        break;
    }
    case WM_CLOSE:
        // The log never prevents closing; the document may put it off for a
        // moment, to store what it holds (the web view goes with the window,
        // and with it any write still under way).
        emit("CloseRequested");
        // When the close is held, the window stays until either kCloseNow or the close timer
        // arrives; both end in the DestroyWindow below.
        if (!hold_close()) DestroyWindow(hwnd);
        return 0;
    case WM_TIMER:
        if (wparam != kCloseTimer) break;
        [[fallthrough]];
    case kCloseNow:
        // If kCloseNow came first the timer may still be running; if none is, KillTimer merely
        // fails.
        KillTimer(hwnd, kCloseTimer);
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        emit("Destroyed");
        // hwnd_ is still valid at this point, so the view and the file drops are let go before the
        // window is.
        drop_web_view();
        give_back_file_drops();
        return 0;
    case WM_NCDESTROY:
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        // From here on the public methods answer that the window is gone. The shell is told last,
        // and the return after it uses no member.
        hwnd_ = nullptr;
        shell_.window_destroyed();
        return DefWindowProcW(hwnd, message, wparam, lparam);
    case kOpenQueued:
        open_queued();
        return 0;
    case kRestartBrowser:
        shell_.restart_browser();
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace orvane::shell::win32
