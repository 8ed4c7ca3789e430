#include <windows.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "crash/crash_hook.hpp"

namespace orvane {
namespace {

// Everything from here to the filter runs inside the unhandled-exception
// filter too, possibly on the last of a thread's stack: no allocation, no
// locks, no stdio; only plain system calls.

// Continues short writes; a write that takes nothing, or fails, ends it
// quietly.
void write_all(HANDLE file, const char* data, std::size_t size) {
    while (size > 0) {
        DWORD written = 0;
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0) return;
        data += written;
        size -= written;
    }
}

void write_log_file(const char* record, std::size_t length) {
    // Others may read, write and even delete the file while it is open.
    const HANDLE file =
        CreateFileW(L"orvane_crash.log", GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    // Windows refuses to open a read-only file for writing, but a system
    // that maps the attribute onto POSIX permissions (Wine) lets its
    // administrator through: the attribute is checked here as well, before
    // anything is emptied. A device of that name is written to as it is.
    BY_HANDLE_FILE_INFORMATION info{};
    const bool disk = GetFileType(file) == FILE_TYPE_DISK;
    const bool read_only = disk && GetFileInformationByHandle(file, &info) &&
                           (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (!read_only && (!disk || SetEndOfFile(file))) write_all(file, record, length);
    CloseHandle(file);
}

// A failure while recording (say, a fault in the writer itself) must not
// recurse. Thread-local storage of the system's own, set up at install: the
// run time's thread_local may allocate on first use.
DWORD recording_slot = TLS_OUT_OF_INDEXES;

}  // namespace

void crash_detail::record_failure(const crash_detail::Site& site, bool can_unwind) {
    if (recording_slot != TLS_OUT_OF_INDEXES) {
        if (TlsGetValue(recording_slot) != nullptr) return;
        TlsSetValue(recording_slot, reinterpret_cast<void*>(1));
    }
    crash_detail::PanicLine line;
    crash_detail::format_panic_line(line, site, can_unwind);
    // A windowed host usually has no standard error at all.
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error != nullptr && error != INVALID_HANDLE_VALUE) write_all(error, line.text, line.length);
    write_log_file(line.record.data(), line.record.size());
}

namespace {

// The signal a POSIX system would raise for the same fault, so that the
// record reads the same on every system.
int signal_for(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
        case EXCEPTION_STACK_OVERFLOW:
        case EXCEPTION_IN_PAGE_ERROR:
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
        case EXCEPTION_DATATYPE_MISALIGNMENT:
        case EXCEPTION_GUARD_PAGE:
            return SIGSEGV;
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_PRIV_INSTRUCTION:
            return SIGILL;
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_INT_OVERFLOW:
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        case EXCEPTION_FLT_INVALID_OPERATION:
        case EXCEPTION_FLT_OVERFLOW:
        case EXCEPTION_FLT_UNDERFLOW:
        case EXCEPTION_FLT_INEXACT_RESULT:
        case EXCEPTION_FLT_DENORMAL_OPERAND:
        case EXCEPTION_FLT_STACK_CHECK:
            return SIGFPE;
        default:
            return 0;
    }
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
    crash_detail::Site site;
    site.signal = signal_for(info->ExceptionRecord->ExceptionCode);
    // A hardware fault interrupts code that cannot unwind from it.
    crash_detail::record_failure(site, false);
    // The process ends with the exception's code, as it would anyway, but
    // without the system's own crash report or debugger: the record above
    // replaces them.
    return EXCEPTION_EXECUTE_HANDLER;
}

void on_abort(int) {
    crash_detail::Site site;
    site.signal = SIGABRT;
    crash_detail::record_failure(site, false);
    // abort() ends the process once this returns.
}

void on_terminate() {
    crash_detail::record_termination();
    // Raised directly rather than through abort(): the C run time's abort
    // writes a failure message of its own first. The default action of
    // SIGABRT ends the process with status 3, as abort() does.
    std::signal(SIGABRT, SIG_DFL);
    std::raise(SIGABRT);
    std::_Exit(3);
}

}  // namespace

void install_crash_hook() {
    static bool installed = false;
    if (installed) return;
    installed = true;

    recording_slot = TlsAlloc();
    std::set_terminate(on_terminate);
    std::signal(SIGABRT, on_abort);
    // abort() would otherwise put its own message first, in a message box
    // for a windowed program; where the run time cannot be told to stay
    // silent, its line at least goes to standard error, never to a box that
    // waits for a click.
    using AbortBehavior = unsigned int(__cdecl*)(unsigned int, unsigned int);
    if (auto set_abort_behavior = reinterpret_cast<AbortBehavior>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), "_set_abort_behavior")))) {
        set_abort_behavior(0, _WRITE_ABORT_MSG | _CALL_REPORTFAULT);
    }
    _set_error_mode(_OUT_TO_STDERR);

    // A stack overflow leaves the filter only what is kept back here. Only
    // the main thread gets it: the host's own work all runs there.
    ULONG reserve = 64 * 1024;
    SetThreadStackGuarantee(&reserve);
    SetUnhandledExceptionFilter(on_unhandled_exception);
}

// Structured exception handling has no handler chain of this kind to repair.
void keep_fault_handlers_on_alternate_stack() {}

}  // namespace orvane
