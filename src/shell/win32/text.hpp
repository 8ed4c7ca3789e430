/*
 * Stateless helpers that return new strings: each converter measures with one system call and
 * fills with a second, while error text is fetched as UTF-16, trimmed and passed through narrow.
 */
#pragma once

// UTF-8 ⇄ UTF-16 and the system's words for an error code.

#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace orvane::shell::win32 {

inline std::wstring wide(std::string_view text) {
    // The conversion call rejects a zero size, so empty text returns before it.
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    // With an explicit size no terminator is counted: the two bytes of "é" give length 1.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), length);
    return out;
}

inline std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
    return out;
}

inline std::string system_message(DWORD code) {
    wchar_t* text = nullptr;
    // The system allocates the buffer and writes its address into text, hence the cast; inserts
    // stay unexpanded because no arguments are passed.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::wstring message = text ? text : L"";
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' ' || message.back() == L'.'))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(code) : narrow(message);
}

inline std::string hresult_text(HRESULT hr) {
    char hex[16];
    // E_FAIL gives "0x80004005": ten characters plus the terminator fit in hex.
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(hr));
    return hex;
}

}  // namespace orvane::shell::win32
