#include <algorithm>
#include <vector>

#include "platform/platform.hpp"
#include "platform/win32/process_internal.hpp"
#include "platform/win32/wide.hpp"

namespace orvane::platform {
namespace win32 {

std::wstring quote_argument(std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        return std::wstring(arg);
    }
    // The rule every C run time parses by: backslashes are literal except
    // before a quote, where each pair stands for one backslash and an odd one
    // escapes the quote; so backslashes get doubled before a quote and before
    // the closing quote we add.
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

Result<std::wstring> command_line_of(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::wstring> wide_args;
    for (const auto& arg : args) {
        if (arg.find('\0') != std::string::npos) return Error{"an argument holds a NUL character"};
        wide_args.push_back(to_wide(arg));
    }
    return command_line(to_wide(program), wide_args);
}

std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& args) {
    // The program name follows its own rule: it ends at the next quote, with
    // no escapes, and a path cannot hold a quote. Quoted always, so a space
    // in it can never make the rest of it an argument.
    std::wstring line = L"\"";
    line += program;
    line += L'"';
    for (const auto& arg : args) {
        line += L' ';
        line += quote_argument(arg);
    }
    return line;
}

std::optional<std::wstring> search_program(std::wstring_view name) {
    // The folders CreateProcess would search, less the working directory (a
    // copy there must never be what runs): the host's own folder, the system
    // folder, the Windows folder, then the absolute entries of PATH.
    std::wstring folders;
    auto add = [&](std::wstring folder) {
        const bool absolute = folder.size() >= 3 && folder[1] == L':' &&
                              (folder[2] == L'\\' || folder[2] == L'/');
        const bool unc = folder.size() >= 2 && folder[0] == L'\\' && folder[1] == L'\\';
        if (!absolute && !unc) return;
        if (!folders.empty()) folders += L';';
        folders += folder;
    };
    std::wstring buffer(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length > 0 && length < buffer.size()) {
        std::wstring own(buffer.data(), length);
        add(own.substr(0, own.find_last_of(L"\\/")));
    }
    length = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length > 0 && length < buffer.size()) add(std::wstring(buffer.data(), length));
    length = GetWindowsDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length > 0 && length < buffer.size()) add(std::wstring(buffer.data(), length));
    if (auto path = environment_text("PATH")) {
        const std::wstring entries = to_wide(*path);
        std::size_t at = 0;
        while (at <= entries.size()) {
            const std::size_t end = std::min(entries.find(L';', at), entries.size());
            std::wstring entry = entries.substr(at, end - at);
            // Quoted entries are common where folders have spaces.
            if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') {
                entry = entry.substr(1, entry.size() - 2);
            }
            add(entry);
            at = end + 1;
        }
    }
    if (folders.empty()) return std::nullopt;

    const std::wstring wide_name(name);
    for (;;) {
        const DWORD needed = SearchPathW(folders.c_str(), wide_name.c_str(), L".exe",
                                         static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        if (needed == 0) return std::nullopt;
        if (needed < buffer.size()) {
            std::wstring found(buffer.data(), needed);
            // SearchPath finds folders too; they are not programs.
            const DWORD attributes = GetFileAttributesW(found.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                return std::nullopt;
            }
            return found;
        }
        buffer.resize(needed);
    }
}

}  // namespace win32

namespace {

// A list of handles the child, and only the child, inherits: without one,
// every inheritable handle the host holds would leak into a process that
// outlives it.
class InheritedHandles {
public:
    ~InheritedHandles() {
        if (attributes_) DeleteProcThreadAttributeList(attributes_);
        for (HANDLE h : handles_) CloseHandle(h);
    }

    // An inheritable duplicate of `handle`; null stays null.
    HANDLE add(HANDLE handle) {
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
        for (std::size_t i = 0; i < originals_.size(); ++i) {
            if (originals_[i] == handle) return handles_[i];
        }
        HANDLE copy = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                             DUPLICATE_SAME_ACCESS)) {
            return nullptr;
        }
        originals_.push_back(handle);
        handles_.push_back(copy);
        return copy;
    }
    void adopt(HANDLE handle) {
        originals_.push_back(handle);
        handles_.push_back(handle);
    }
    bool empty() const { return handles_.empty(); }

    Result<LPPROC_THREAD_ATTRIBUTE_LIST> attribute_list() {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return win32::system_error();
        attributes_ = list;
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            return win32::system_error();
        }
        return list;
    }

private:
    std::vector<HANDLE> originals_;
    std::vector<HANDLE> handles_;
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST attributes_ = nullptr;
};

bool has_separator(std::string_view program) {
    return program.find_first_of("\\/:") != std::string_view::npos;
}

}  // namespace

Result<Unit> start_detached(const std::string& program, const std::vector<std::string>& args,
                            ChildStreams streams) {
    if (program.find('\0') != std::string::npos) return Error{"program not found"};
    std::wstring application = win32::to_wide(program);
    if (!has_separator(program)) {
        auto found = win32::search_program(application);
        if (!found) return Error{"program not found"};
        application = std::move(*found);
    }
    auto built = win32::command_line_of(program, args);
    if (!built) return built.error();
    std::wstring line = std::move(built).value();

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    InheritedHandles inherited;
    if (streams == ChildStreams::null_device) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                         OPEN_EXISTING, 0, nullptr);
        if (null_device == INVALID_HANDLE_VALUE) return win32::system_error();
        inherited.adopt(null_device);
        startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = null_device;
        startup.StartupInfo.hStdOutput = null_device;
        startup.StartupInfo.hStdError = null_device;
        // A console program started from a windowed host would otherwise get
        // a console window of its own; with its streams on the null device
        // there is nothing it could show there.
        flags |= CREATE_NO_WINDOW;
    } else {
        startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = inherited.add(GetStdHandle(STD_INPUT_HANDLE));
        startup.StartupInfo.hStdOutput = inherited.add(GetStdHandle(STD_OUTPUT_HANDLE));
        startup.StartupInfo.hStdError = inherited.add(GetStdHandle(STD_ERROR_HANDLE));
    }
    if (!inherited.empty()) {
        auto list = inherited.attribute_list();
        if (!list) return list.error();
        startup.lpAttributeList = list.value();
    }

    PROCESS_INFORMATION process{};
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr,
                        inherited.empty() ? FALSE : TRUE, flags, nullptr, nullptr,
                        &startup.StartupInfo, &process)) {
        return win32::system_error();
    }
    // Never waited for, never tracked: the handles go at once.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return success();
}

}  // namespace orvane::platform
