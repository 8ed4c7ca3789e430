#pragma once

#include <cerrno>
#include <string>
#include <system_error>

#include "base/result.hpp"

namespace orvane::platform::posix {

// The system's own description of an errno value, as the user would see it
// from any other program.
inline std::string system_text(int error_number) {
    return std::generic_category().message(error_number);
}

inline Error system_error(int error_number = errno) { return Error{system_text(error_number)}; }

}  // namespace orvane::platform::posix
