// Fails on purpose, in the way its argument names, with the crash hook
// installed; the crash tests run it in a temporary working directory.

#include <cstring>
#include <stdexcept>

#include "lib/crash_hook.hpp"

namespace {

// Only the value of the location is known to the compiler as a variable,
// so the write is a real fault rather than one it could fold away.
int* volatile nowhere = nullptr;

int overflow(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    return overflow(depth + 1) + frame[0];
}

using orvane::fatal;

void fail_fatally() {
    // The record must show this file name escaped and the line and column
    // of the call (GCC places a call at its opening parenthesis: column 13);
    // the message must not appear anywhere.
    // clang-format off
#line 42 "src\\lib"
       fatal("secret-message-3141");
    // clang-format on
}

void throw_located() {
#line 77 "throw \"site\".cpp"
    throw orvane::LocatedError("secret-message-3141");
}

}  // namespace

int main(int argc, char** argv) {
    orvane::install_crash_hook();
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "fatal") == 0) fail_fatally();
    if (std::strcmp(mode, "throw-located") == 0) throw_located();
    if (std::strcmp(mode, "throw-plain") == 0) throw std::runtime_error("secret-message-3141");
    if (std::strcmp(mode, "segfault") == 0) *nowhere = 1;
    if (std::strcmp(mode, "stack-overflow") == 0) return overflow(0);
    if (std::strcmp(mode, "abort") == 0) std::abort();
    return 0;
}
