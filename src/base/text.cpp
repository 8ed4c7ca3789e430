#include "base/text.hpp"

namespace orvane {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `i`, or 0 when the bytes
// there are ill-formed; `consumed` is then the maximal invalid subpart.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& consumed) {
    const auto lead = static_cast<unsigned char>(s[i]);
    consumed = 1;
    if (lead < 0x80) return 1;

    std::size_t needed = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead == 0xE0) {
        needed = 2, low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        needed = 2;
    } else if (lead == 0xED) {
        needed = 2, high = 0x9F;  // no surrogates
    } else if (lead == 0xF0) {
        needed = 3, low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        needed = 3;
    } else if (lead == 0xF4) {
        needed = 3, high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }

    std::size_t j = i + 1;
    for (std::size_t k = 0; k < needed; ++k, ++j) {
        if (j >= s.size()) break;
        const auto c = static_cast<unsigned char>(s[j]);
        if (c < (k == 0 ? low : 0x80) || c > (k == 0 ? high : 0xBF)) break;
        if (k + 1 == needed) return needed + 1;
    }
    consumed = j - i;
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t consumed = 0;
        const std::size_t length = sequence_length(bytes, i, consumed);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t consumed = 0;
        const std::size_t length = sequence_length(bytes, i, consumed);
        if (length == 0) {
            text += replacement;
            i += consumed;
        } else {
            text.append(bytes.substr(i, length));
            i += length;
        }
    }
    return text;
}

namespace {

char lower_letter(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = lower_letter(c);
    return lower;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_letter(a[i]) != lower_letter(b[i])) return false;
    }
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace orvane
