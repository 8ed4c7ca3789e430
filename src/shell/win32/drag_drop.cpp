// Files dragged onto the window are taken by the window and reported as
// DragDrop events; anything else dragged in (text, a link) goes on to the web
// view's own drop target, so the document gets it as before.
//
// The web view's runtime puts windows of its own into ours and registers its
// drop target on them, and a drag over the document reaches the innermost
// registered window. So the window's target goes on those windows too, in
// front of the runtime's, which it keeps for what is not a file.

#include <windows.h>
#include <ole2.h>
#include <shellapi.h>

#include <functional>

#include "shell_win32.hpp"
#include "errors.hpp"

namespace orvane::shell::win32 {

namespace {

// Where OLE keeps the target it calls for a window of this process; Windows
// and Wine both name it so.
constexpr const wchar_t* kDropTargetProperty = L"OleDropTargetInterface";

// The local files a drag carries, or none when it carries no file list.
std::vector<std::string> dropped_paths(IDataObject* data) {
    std::vector<std::string> paths;
    if (!data) return paths;
    FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    if (FAILED(data->GetData(&format, &medium))) return paths;
    if (medium.tymed == TYMED_HGLOBAL && medium.hGlobal) {
        const auto drop = static_cast<HDROP>(medium.hGlobal);
        const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
        for (UINT i = 0; i < count; ++i) {
            std::wstring path(DragQueryFileW(drop, i, nullptr, 0), L'\0');
            if (path.empty()) continue;
            DragQueryFileW(drop, i, path.data(), static_cast<UINT>(path.size() + 1));
            paths.push_back(to_utf8(path));
        }
    }
    ReleaseStgMedium(&medium);
    return paths;
}

DWORD copy_if_allowed(DWORD allowed) {
    return (allowed & DROPEFFECT_COPY) ? DROPEFFECT_COPY : DROPEFFECT_NONE;
}

// One drop target of the window: on the window itself, or in front of the
// runtime's target (`inner`) on one of the web view's windows.
class DropTarget final : public com::Object<IDropTarget, IID_IDropTarget> {
public:
    DropTarget(HWND window, std::function<void(const std::string&)> emit,
               com::Ptr<IDropTarget> inner)
        : window_(window), emit_(std::move(emit)), inner_(std::move(inner)) {}

    // The window is going: nothing more is reported.
    void detach() { emit_ = nullptr; }

    HRESULT __stdcall DragEnter(IDataObject* data, DWORD keys, POINTL at,
                                DWORD* effect) override {
        if (!effect) return E_INVALIDARG;
        const std::vector<std::string> paths = dropped_paths(data);
        files_ = !paths.empty();
        if (!files_) return pass_on([&] { return inner_->DragEnter(data, keys, at, effect); }, effect);
        const POINT p = inside(at);
        last_ = p;
        report(drag_enter_event(paths, p.x, p.y));
        *effect = copy_if_allowed(*effect);
        return S_OK;
    }

    HRESULT __stdcall DragOver(DWORD keys, POINTL at, DWORD* effect) override {
        if (!effect) return E_INVALIDARG;
        if (!files_) return pass_on([&] { return inner_->DragOver(keys, at, effect); }, effect);
        // OLE asks again while the pointer rests; only a move is an event.
        const POINT p = inside(at);
        if (p.x != last_.x || p.y != last_.y) {
            last_ = p;
            report(drag_over_event(p.x, p.y));
        }
        *effect = copy_if_allowed(*effect);
        return S_OK;
    }

    HRESULT __stdcall DragLeave() override {
        if (!files_) return inner_ ? inner_->DragLeave() : S_OK;
        files_ = false;
        report("DragDrop(Leave)");
        return S_OK;
    }

    HRESULT __stdcall Drop(IDataObject* data, DWORD keys, POINTL at, DWORD* effect) override {
        if (!effect) return E_INVALIDARG;
        if (!files_) return pass_on([&] { return inner_->Drop(data, keys, at, effect); }, effect);
        files_ = false;
        const POINT p = inside(at);
        report(drop_event(dropped_paths(data), p.x, p.y));
        *effect = copy_if_allowed(*effect);
        return S_OK;
    }

private:
    template <typename F>
    HRESULT pass_on(F&& call, DWORD* effect) {
        if (inner_) return call();
        *effect = DROPEFFECT_NONE;
        return S_OK;
    }

    // Screen coordinates to the window's content, in physical pixels.
    POINT inside(POINTL at) const {
        POINT p{at.x, at.y};
        ScreenToClient(window_, &p);
        return p;
    }

    void report(const std::string& description) {
        if (emit_) emit_(description);
    }

    HWND window_;
    std::function<void(const std::string&)> emit_;
    com::Ptr<IDropTarget> inner_;
    bool files_ = false;  // the drag in progress carries files
    POINT last_{};
};

bool in_this_process(HWND hwnd) {
    DWORD process = 0;
    GetWindowThreadProcessId(hwnd, &process);
    return process == GetCurrentProcessId();
}

}  // namespace

com::Ptr<IDropTarget> Win32Window::make_drop_target(com::Ptr<IDropTarget> inner) {
    return com::Ptr<IDropTarget>::adopt(new DropTarget(
        hwnd_, [this](const std::string& description) { emit(description); }, std::move(inner)));
}

void Win32Window::take_file_drops() {
    auto target = make_drop_target(nullptr);
    if (SUCCEEDED(RegisterDragDrop(hwnd_, target.get()))) drop_target_ = std::move(target);
}

void Win32Window::take_web_view_drops() {
    if (!drop_target_ || !hwnd_) return;
    EnumChildWindows(
        hwnd_,
        [](HWND child, LPARAM self) -> BOOL {
            static_cast<Win32Window*>(reinterpret_cast<void*>(self))->take_drops_of(child);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(this));
}

void Win32Window::take_drops_of(HWND child) {
    // Another process's window holds another process's pointer, if any.
    if (!in_this_process(child)) return;
    auto* current = static_cast<IDropTarget*>(GetPropW(child, kDropTargetProperty));
    if (!current) return;  // a drag here reaches the window's own target
    for (const auto& taken : taken_drops_)
        if (taken.hwnd == child && taken.ours.get() == current) return;
    auto theirs = com::Ptr<IDropTarget>::share(current);
    if (FAILED(RevokeDragDrop(child))) return;
    auto ours = make_drop_target(theirs);
    if (FAILED(RegisterDragDrop(child, ours.get()))) {
        RegisterDragDrop(child, theirs.get());
        return;
    }
    taken_drops_.push_back(TakenDrops{child, std::move(ours), std::move(theirs)});
}

void Win32Window::give_back_web_view_drops() {
    // The runtime finds its own target where it left it when it tidies up.
    for (auto& taken : taken_drops_) {
        static_cast<DropTarget*>(taken.ours.get())->detach();
        if (IsWindow(taken.hwnd) && GetPropW(taken.hwnd, kDropTargetProperty) == taken.ours.get() &&
            SUCCEEDED(RevokeDragDrop(taken.hwnd)))
            RegisterDragDrop(taken.hwnd, taken.theirs.get());
    }
    taken_drops_.clear();
}

void Win32Window::give_back_file_drops() {
    give_back_web_view_drops();
    if (!drop_target_) return;
    static_cast<DropTarget*>(drop_target_.get())->detach();
    if (hwnd_) RevokeDragDrop(hwnd_);
    drop_target_ = nullptr;
}

}  // namespace orvane::shell::win32
