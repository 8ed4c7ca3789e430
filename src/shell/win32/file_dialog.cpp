#include <windows.h>
// After windows.h, which it needs.
#include <commdlg.h>

#include <algorithm>

#include "errors.hpp"
#include "shell_win32.hpp"

namespace orvane::shell::win32 {

Result<std::optional<std::string>> Win32Window::choose_file(const FileDialog& dialog) {
    if (!hwnd_) return Error{"the window is gone"};
    const bool save = dialog.kind == FileDialog::Kind::save;
    // "Name\0pattern\0" for each, and one more NUL at the end.
    std::wstring filters;
    for (const FileFilter& f : dialog.filters) {
        filters += to_wide(f.name) + L'\0' + to_wide(f.pattern) + L'\0';
    }
    filters += L'\0';
    // A long path's worth: the dialog refuses a longer choice with an error.
    std::wstring path(32768, L'\0');
    const std::wstring suggested = to_wide(dialog.suggested_name);
    if (save) suggested.copy(path.data(), std::min(suggested.size(), path.size() - 1));
    std::wstring extension;
    if (!dialog.filters.empty()) {
        const std::string& pattern = dialog.filters.front().pattern;
        if (pattern.starts_with("*.") && pattern.find_first_of("*?", 2) == std::string::npos)
            extension = to_wide(pattern.substr(2));
    }
    const std::wstring title = to_wide(dialog.title);

    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = hwnd_;
    ofn.lpstrFilter = dialog.filters.empty() ? nullptr : filters.c_str();
    ofn.lpstrFile = path.data();
    ofn.nMaxFile = static_cast<DWORD>(path.size());
    ofn.lpstrTitle = title.c_str();
    ofn.lpstrDefExt = extension.empty() ? nullptr : extension.c_str();
    // The program's working folder is its own, whatever folder the user visits.
    ofn.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY |
                (save ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST);
    const BOOL chosen = save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn);
    if (!chosen) {
        const DWORD code = CommDlgExtendedError();
        if (code == 0) return std::optional<std::string>{};
        return Error{"the file dialog failed (error " + std::to_string(code) + ")"};
    }
    path.resize(wcsnlen(path.c_str(), path.size()));
    return std::optional<std::string>(to_utf8(path));
}

}  // namespace orvane::shell::win32
