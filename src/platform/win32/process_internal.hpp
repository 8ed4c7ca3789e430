#pragma once

// The pieces of starting a process that tests check on their own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform::win32 {

// One argument as the C run time's parser will give it back.
std::wstring quote_argument(std::wstring_view arg);

// The whole command line: the program, then each argument.
std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& args);

// The platform's program search for a bare name, without the working
// directory; ".exe" is added to a name without an extension.
std::optional<std::wstring> search_program(std::wstring_view name);

}  // namespace orvane::platform::win32
