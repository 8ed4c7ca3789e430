#pragma once

// Install records of the web-view runtime, written into the test's own Wine
// prefix where the shell looks for them, and removed again.

#include <windows.h>

#include <string>

namespace orvane::test {

inline constexpr const wchar_t* kStable = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr const wchar_t* kBeta = L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}";
inline constexpr const wchar_t* kDev = L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}";
inline constexpr const wchar_t* kCanary = L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}";

inline std::wstring client_state(const wchar_t* channel) {
    return std::wstring(L"Software\\Microsoft\\EdgeUpdate\\ClientState\\") + channel;
}

// Removes every record of every channel, per machine and per user.
inline void forget_runtimes() {
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
        for (const wchar_t* channel : {kStable, kBeta, kDev, kCanary})
            RegDeleteKeyExW(hive, client_state(channel).c_str(), KEY_WOW64_32KEY, 0);
}

inline bool record_runtime(HKEY hive, const wchar_t* channel, const std::wstring& folder) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(hive, client_state(channel).c_str(), 0, nullptr, 0,
                        KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    const LONG written = RegSetValueExW(
        key, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
        static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return written == ERROR_SUCCESS;
}

// Clean records for the life of a test, whatever it leaves behind.
struct RuntimeRecords {
    RuntimeRecords() { forget_runtimes(); }
    ~RuntimeRecords() { forget_runtimes(); }
};

}  // namespace orvane::test
