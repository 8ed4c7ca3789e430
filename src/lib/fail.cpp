#include "fail.hpp"

#include <cstdio>
#include <cstdlib>

namespace orvane {

void fail(const std::string& message, std::source_location where) {
    std::fprintf(stderr, "%s (at %s:%u:%u)\n", message.c_str(), where.file_name(), where.line(),
                 where.column());
    std::fflush(stderr);
    std::abort();
}

}  // namespace orvane
