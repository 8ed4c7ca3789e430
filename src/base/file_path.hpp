#pragma once

// Paths kept as text are UTF-8 on every system (on Linux, the name's own
// bytes, whatever they are): these turn them into std::filesystem paths and
// back without the system's narrow code page, which on Windows cannot hold
// most of the letters in the user's file names.

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

namespace orvane {

inline std::filesystem::path path_from(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// A path's native form as UTF-8 text. Windows lets a name hold a UTF-16 unit that pairs with none, which no UTF-8
// can say (and which std::filesystem refuses to convert, by throwing): it
// becomes U+FFFD, so such a name is shown, and fails to open, instead of
// ending whatever listed it.
template <typename Native>
std::string native_path_text(const Native& units) {
    if constexpr (std::is_same_v<typename Native::value_type, wchar_t>) {
        std::string text;
        text.reserve(units.size());
        for (std::size_t i = 0; i < units.size(); ++i) {
            char32_t c = static_cast<char16_t>(units[i]);
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                units[i + 1] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(units[++i]) - 0xDC00);
            } else if (c >= 0xD800 && c <= 0xDFFF) {
                c = 0xFFFD;
            }
            if (c < 0x80) {
                text.push_back(static_cast<char>(c));
            } else if (c < 0x800) {
                text.push_back(static_cast<char>(0xC0 | (c >> 6)));
                text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            } else if (c < 0x10000) {
                text.push_back(static_cast<char>(0xE0 | (c >> 12)));
                text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
                text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            } else {
                text.push_back(static_cast<char>(0xF0 | (c >> 18)));
                text.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
                text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
                text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
        return text;
    } else {
        return units;
    }
}

inline std::string path_text(const std::filesystem::path& path) {
    return native_path_text(path.native());
}

}  // namespace orvane
