#pragma once

// When the host fails beyond repair it leaves exactly one record: a line on
// standard error and the file "orvane_crash.log" in the working directory at
// that moment. The record names where the failure happened and what kind it
// was, never the failure's own text, which may carry the user's data.

#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>

namespace orvane {

// Takes over the failure report for the whole process: uncaught exceptions,
// std::terminate, and the fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT). Call it first thing in main; later calls do nothing.
void install_crash_hook();

// A library may install its own fault handlers after the hook; the web engine
// does, the first time a document talks to the host. It passes faults that
// are not its own on to the hook, but its handler has no stack to run on after
// a stack overflow unless it too uses the alternate one, and the process would
// die unrecorded. This moves whatever handler now holds a fatal signal onto
// the alternate stack. Cheap, and harmless to call any number of times.
void keep_fault_handlers_on_alternate_stack();

// Ends the host for a failure its own code cannot go on from. `reason` is
// for whoever reads the call; it is deliberately left out of the record.
// Exits with status 101 after writing the record.
[[noreturn]] void fatal(std::string_view reason,
                        std::source_location where = std::source_location::current());

// For a failure the host ends in its own way rather than through the hook
// (building the application context: status 101). Inside a catch block, the
// first records the exception being handled (its site is not known); the
// second records a failure reported as an error value, at `where`. Either
// writes the same record the hook would.
void record_caught_exception();
void record_failed_result(std::source_location where = std::source_location::current());

namespace crash_detail {

// Where a failure happened, as far as the hook can know.
struct Site {
    const char* file = nullptr;  // null: not known
    unsigned line = 0;
    unsigned column = 0;
    int signal = 0;  // non-zero: raised by this signal, no source site
};

// Formats the record (one line, no line break) into `buffer` without
// allocating, so signal handlers can use it; returns the length written,
// truncated to fit.
std::size_t format_record(char* buffer, std::size_t size, const Site& site, bool can_unwind);

// The standard-error line: "Orvane panic: ", the record and a line break. The
// record alone, for the log file, is the view `record` of the same buffer.
struct PanicLine {
    char text[4096];
    std::size_t length = 0;  // the whole line, line break included
    std::string_view record;
};
void format_panic_line(PanicLine& line, const Site& site, bool can_unwind);

// Writes the record to standard error and to the log file, once per thread:
// a failure while recording is not recorded again. Each system has its own.
void record_failure(const Site& site, bool can_unwind);

// For a terminate handler: an uncaught exception can unwind; terminate
// called directly, with no exception in flight, comes from code that cannot.
void record_termination();

}  // namespace crash_detail

}  // namespace orvane
