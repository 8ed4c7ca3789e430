#pragma once

// Paths kept as text are UTF-8 on every system (on Linux, the name's own
// bytes, whatever they are): these turn them into std::filesystem paths and
// back without the system's narrow code page, which on Windows cannot hold
// most of the letters in the user's file names.

#include <filesystem>
#include <string>
#include <string_view>

namespace orvane {

inline std::filesystem::path path_from(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace orvane
