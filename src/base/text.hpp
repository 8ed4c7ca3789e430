#pragma once

// Text rules that every layer needs the same way.

#include <string>
#include <string_view>

namespace orvane {

// Bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD (one per
// maximal invalid subpart, as Unicode recommends).
std::string to_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// A-Z to a-z and nothing else: file extensions, schemes and header names
// compare the same whatever the user's locale, and UTF-8 bytes pass through.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// The value of a hexadecimal digit in either case, or -1.
int hex_digit(char c);

}  // namespace orvane
