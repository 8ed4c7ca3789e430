/*
 * Passes the message and the caller's source location straight to fatal().
 */
#include "fail.hpp"

#include "crash_hook.hpp"

namespace orvane {

void fail(const std::string& message, std::source_location where) { fatal(message, where); }

}  // namespace orvane
