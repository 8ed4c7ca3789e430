#include "runtime.hpp"

#include <cwchar>

#include "errors.hpp"

namespace orvane::shell::wv2 {

using win32::to_utf8;
using win32::system_message;

namespace {

// The install records' channels, most stable first.
constexpr const wchar_t* kChannels[] = {
    L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",  // stable
    L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}",  // beta
    L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}",  // dev
    L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}",  // canary
};
constexpr const wchar_t* kClientState = L"Software\\Microsoft\\EdgeUpdate\\ClientState\\";

std::optional<std::wstring> read_folder(HKEY hive, const wchar_t* channel) {
    const std::wstring path = std::wstring(kClientState) + channel;
    HKEY key = nullptr;
    // The records live in the 32-bit view of the registry.
    if (RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD bytes = 0;
    std::optional<std::wstring> out;
    if (RegGetValueW(key, nullptr, L"EBWebView", RRF_RT_REG_SZ, nullptr, nullptr, &bytes) ==
            ERROR_SUCCESS &&
        bytes >= sizeof(wchar_t)) {
        std::wstring value(bytes / sizeof(wchar_t), L'\0');
        if (RegGetValueW(key, nullptr, L"EBWebView", RRF_RT_REG_SZ, nullptr, value.data(),
                         &bytes) == ERROR_SUCCESS) {
            value.resize(std::wcslen(value.c_str()));
            out = std::move(value);
        }
    }
    RegCloseKey(key);
    return out;
}

std::wstring_view last_component(std::wstring_view folder) {
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/'))
        folder.remove_suffix(1);
    const auto slash = folder.find_last_of(L"\\/");
    return slash == std::wstring_view::npos ? folder : folder.substr(slash + 1);
}

bool is_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::optional<Version> parse_version(std::wstring_view text) {
    Version v{};
    std::size_t part = 0;
    std::size_t digits = 0;
    for (wchar_t c : text) {
        if (c == L'.') {
            if (digits == 0 || ++part == v.size()) return std::nullopt;
            digits = 0;
        } else if (c >= L'0' && c <= L'9') {
            if (++digits > 9) return std::nullopt;
            v[part] = v[part] * 10 + static_cast<unsigned>(c - L'0');
        } else {
            return std::nullopt;
        }
    }
    if (digits == 0 || part != v.size() - 1) return std::nullopt;
    return v;
}

RuntimeLookup find_runtime() {
    RuntimeLookup lookup;
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        for (const wchar_t* channel : kChannels) {
            auto folder = read_folder(hive, channel);
            if (!folder) continue;
            const std::wstring_view name = last_component(*folder);
            const auto version = parse_version(name);
            if (!version) continue;
            if (*version < kOldestRuntime) {
                lookup.outcome = RuntimeLookup::Outcome::too_old;
                lookup.newest_old = name;
                continue;
            }
            std::wstring library = *folder;
            if (!library.empty() && library.back() != L'\\') library += L'\\';
            library += L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";
            if (!is_file(library)) continue;
            lookup.outcome = RuntimeLookup::Outcome::found;
            lookup.runtime = Runtime{*folder, std::move(library), *version};
            return lookup;
        }
    }
    return lookup;
}

Result<CreateEnvironmentInternal> load_runtime(const Runtime& runtime) {
    // Its own folder first, so that the libraries beside it are the ones it
    // loads.
    HMODULE module = LoadLibraryExW(runtime.library.c_str(), nullptr,
                                    LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
        return Error{"the WebView2 runtime in " + to_utf8(runtime.folder) +
                     " could not be loaded: " + system_message(GetLastError())};
    auto* entry = reinterpret_cast<CreateEnvironmentInternal>(
        reinterpret_cast<void*>(GetProcAddress(module, kCreateEnvironmentExport)));
    if (!entry) {
        FreeLibrary(module);
        return Error{"the WebView2 runtime in " + to_utf8(runtime.folder) +
                     " has no way to create a web view"};
    }
    // The library stays loaded for the life of the process.
    return entry;
}

}  // namespace orvane::shell::wv2
