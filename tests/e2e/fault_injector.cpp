// Preloaded into the real host by end-to-end tests (LD_PRELOAD) to make it
// fail in ways no input can any more. Inert in every other process and
// unless ORVANE_E2E_FAULT_TRIGGER names a file: once that file appears, the
// host's main loop writes which library holds SIGSEGV at that moment to the
// file's name plus ".handler", then overflows the main thread's stack.

#include <dlfcn.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Set by the constructor below, which may run before any C++ global is
// initialised: a plain pointer into the environment.
const char* trigger = nullptr;

int overflow(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    return overflow(depth + 1) + frame[0];
}

gboolean poll_trigger(gpointer) {
    if (access(trigger, F_OK) != 0) return G_SOURCE_CONTINUE;
    struct sigaction current {};
    sigaction(SIGSEGV, nullptr, &current);
    Dl_info info{};
    const bool found = dladdr(reinterpret_cast<void*>(current.sa_sigaction), &info) != 0;
    if (FILE* out = std::fopen((std::string(trigger) + ".handler").c_str(), "w")) {
        std::fputs(found && info.dli_fname ? info.dli_fname : "unknown", out);
        std::fclose(out);
    }
    overflow(0);
    return G_SOURCE_REMOVE;
}

__attribute__((constructor)) void arm() {
    const char* path = std::getenv("ORVANE_E2E_FAULT_TRIGGER");
    if (!path || std::strcmp(program_invocation_short_name, "orvane-desktop") != 0) return;
    trigger = path;
    g_timeout_add(50, poll_trigger, nullptr);
}

}  // namespace
