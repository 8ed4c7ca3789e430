#pragma once

#include <source_location>
#include <string>

namespace orvane {

// An unrecoverable failure of the host: reports the message and where it was
// raised, then ends the process abnormally.
[[noreturn]] void fail(const std::string& message,
                       std::source_location where = std::source_location::current());

}  // namespace orvane
