#include "app.hpp"
#include "crash/crash_hook.hpp"

// The program reads no arguments.
int main() {
    // First of all, so that no failure of start-up goes unrecorded.
    orvane::install_crash_hook();
    return orvane::run();
}
