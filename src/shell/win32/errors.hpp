#pragma once

// How the Windows shell words what went wrong: the system's words for an
// error code, an HRESULT's number. Text crosses to UTF-16 and back through
// the platform layer's conversions, the one place for them.

#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/win32/wide.hpp"

namespace orvane::shell::win32 {

using platform::win32::to_utf8;
using platform::win32::to_wide;

// The system's description of an error code, without the full stop it ends
// with, for the middle of a sentence.
inline std::string system_message(DWORD code) {
    std::string message = platform::win32::system_text(code);
    while (!message.empty() && (message.back() == '.' || message.back() == ' ')) message.pop_back();
    return message.empty() ? "error " + std::to_string(code) : message;
}

inline std::string hresult_text(HRESULT hr) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(hr));
    return hex;
}

}  // namespace orvane::shell::win32
