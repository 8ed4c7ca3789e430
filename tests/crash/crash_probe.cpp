// Fails on purpose, in the way its argument names, with the crash hook
// installed; the crash tests run it in a temporary working directory.

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <cstring>
#include <stdexcept>

#include "crash/crash_hook.hpp"

namespace {

// A mapped page nobody may touch: writing there is a genuine fault, not
// undefined behaviour the compiler or a sanitizer could turn into something
// else.
void write_to_forbidden_page() {
#ifdef _WIN32
    void* page = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
#else
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
#endif
    *static_cast<volatile int*>(page) = 1;
}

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

}  // namespace

int main(int argc, char** argv) {
    orvane::install_crash_hook();
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "fatal") == 0) fail_fatally();
    if (std::strcmp(mode, "throw-plain") == 0) throw std::runtime_error("secret-message-3141");
    if (std::strcmp(mode, "segfault") == 0) write_to_forbidden_page();
    if (std::strcmp(mode, "stack-overflow") == 0) return overflow(0);
    if (std::strcmp(mode, "abort") == 0) std::abort();
    return 0;
}
