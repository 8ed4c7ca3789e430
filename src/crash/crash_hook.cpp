#include "crash/crash_hook.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace orvane {
namespace {

// Everything from here to the handlers runs inside signal handlers too: no
// allocation, no locks, no stdio; only async-signal-safe system calls.

// Continues short writes and retries interrupted ones; a write that takes
// nothing, or any other error, ends it quietly.
void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void write_log_file(const char* record, std::size_t length) {
    constexpr const char* kName = "orvane_crash.log";
    constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // A log this hook creates is its own: whatever the umask made of its
    // mode, its owner keeps the right to write it, or the next crash (in
    // this run or a later one) would find it read-only and be lost.
    int fd = open(kName, kFlags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
        struct stat st {};
        if (fstat(fd, &st) == 0 && (st.st_mode & S_IWUSR) == 0)
            fchmod(fd, (st.st_mode & 07777) | S_IWUSR);
        write_all(fd, record, length);
        close(fd);
        return;
    }
    if (errno != EEXIST) return;
    // An existing file is emptied only once it is known to be writable: a
    // file the user made read-only keeps its content even when the host runs
    // as root, who may open it for writing anyway. The non-blocking open
    // keeps a FIFO of that name from hanging the crash.
    fd = open(kName, kFlags);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 &&
        (!S_ISREG(st.st_mode) || ftruncate(fd, 0) == 0)) {
        write_all(fd, record, length);
    }
    close(fd);
}

// A failure while recording (say, a fault in the writer itself) must not
// recurse; it goes straight to the default action instead.
thread_local volatile sig_atomic_t recording = 0;

}  // namespace

void crash_detail::record_failure(const crash_detail::Site& site, bool can_unwind) {
    if (recording) return;
    recording = 1;
    crash_detail::PanicLine line;
    crash_detail::format_panic_line(line, site, can_unwind);
    write_all(STDERR_FILENO, line.text, line.length);
    write_log_file(line.record.data(), line.record.size());
}

namespace {

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void restore_default(int signal_number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

void on_fatal_signal(int signal_number, siginfo_t*, void*) {
    crash_detail::Site site;
    site.signal = signal_number;
    // A signal interrupts code that cannot unwind from it.
    crash_detail::record_failure(site, false);
    restore_default(signal_number);
    // Blocked until the handler returns, then delivered with the default
    // action; a fault would recur on return anyway, but a sent signal would not.
    raise(signal_number);
}

void on_terminate() {
    crash_detail::record_termination();
    // abort() must not reach the SIGABRT handler: that would replace this
    // record with one that knows less.
    restore_default(SIGABRT);
    std::abort();
}

}  // namespace

void install_crash_hook() {
    static bool installed = false;
    if (installed) return;
    installed = true;

    std::set_terminate(on_terminate);

    // A stack overflow leaves no stack for the handler; it runs on this one.
    // Only the main thread gets it: the host's own work all runs there. Other
    // libraries' handlers run on it too (keep_fault_handlers_on_alternate_stack),
    // hence the room to spare.
    constexpr std::size_t kAlternateStackBytes = 256 * 1024;
    const long wanted = sysconf(_SC_SIGSTKSZ);
    const std::size_t stack_size = wanted > static_cast<long>(kAlternateStackBytes)
                                       ? static_cast<std::size_t>(wanted)
                                       : kAlternateStackBytes;
    // Kept in a static for the life of the process, never freed (a signal
    // may come during exit): with only the kernel pointing at it, a leak
    // checker would call it lost.
    static char* const memory = new char[stack_size];
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = stack_size;
    stack.ss_flags = 0;
    sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    for (int signal_number : fatal_signals) sigaction(signal_number, &action, nullptr);
}

void keep_fault_handlers_on_alternate_stack() {
    for (int signal_number : fatal_signals) {
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_ONSTACK) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) == 0 &&
            (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN))
            continue;
        current.sa_flags |= SA_ONSTACK;
        sigaction(signal_number, &current, nullptr);
    }
}

}  // namespace orvane
