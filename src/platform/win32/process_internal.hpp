#pragma once

// The pieces of starting a process that tests check on their own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace orvane::platform::win32 {

// One argument as the C run time's parser will give it back.
std::wstring quote_argument(std::wstring_view arg);

// The whole command line: the program, then each argument.
std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& args);

// The same from UTF-8 text. The command line is one string ended by a NUL:
// an argument holding one is refused, rather than cut short unseen.
Result<std::wstring> command_line_of(const std::string& program, const std::vector<std::string>& args);

// The platform's program search for a bare name, without the working
// directory; ".exe" is added to a name without an extension.
std::optional<std::wstring> search_program(std::wstring_view name);

}  // namespace orvane::platform::win32
