#pragma once

#include <source_location>
#include <string>

namespace orvane {

// An unrecoverable failure of the host: the crash hook records where it was
// raised (never the message, which may carry the user's data), then the
// process ends with status 101.
[[noreturn]] void fail(const std::string& message,
                       std::source_location where = std::source_location::current());

}  // namespace orvane
