#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "crash/crash_hook.hpp"

namespace orvane::crash_detail {
namespace {

// Runs inside signal handlers and exception filters too: no allocation, no
// locks, no stdio.

class Writer {
public:
    Writer(char* buffer, std::size_t size) : buffer_(buffer), size_(size) {}

    void text(std::string_view s) {
        for (char c : s) put(c);
    }
    void number(unsigned long value) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0) put(digits[--count]);
    }
    // Quoted, with backslashes, quotes and control characters escaped, so a
    // file name can never break the record's single line.
    void quoted(const char* s) {
        put('"');
        for (; *s != '\0'; ++s) {
            const auto c = static_cast<unsigned char>(*s);
            switch (c) {
                case '\\':
                    text("\\\\");
                    break;
                case '"':
                    text("\\\"");
                    break;
                case '\n':
                    text("\\n");
                    break;
                case '\r':
                    text("\\r");
                    break;
                case '\t':
                    text("\\t");
                    break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        constexpr char hex[] = "0123456789abcdef";
                        text("\\u{");
                        if (c >= 0x10) put(hex[c >> 4]);
                        put(hex[c & 0xf]);
                        put('}');
                    } else {
                        put(static_cast<char>(c));
                    }
            }
        }
        put('"');
    }
    std::size_t length() const { return length_; }

private:
    void put(char c) {
        if (length_ < size_) buffer_[length_++] = c;
    }

    char* buffer_;
    std::size_t size_;
    std::size_t length_ = 0;
};

const char* signal_name(int signal_number) {
    switch (signal_number) {
        case SIGSEGV:
            return "SIGSEGV";
#ifdef SIGBUS
        case SIGBUS:
            return "SIGBUS";
#endif
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return nullptr;
    }
}

}  // namespace

std::size_t format_record(char* buffer, std::size_t size, const Site& site, bool can_unwind) {
    Writer writer(buffer, size);
    writer.text("Failure { payload: <withheld>, location: ");
    if (site.file != nullptr) {
        writer.text("{ file: ");
        writer.quoted(site.file);
        writer.text(", line: ");
        writer.number(site.line);
        writer.text(", column: ");
        writer.number(site.column);
        writer.text(" }");
    } else if (const char* name = signal_name(site.signal)) {
        writer.text("<signal ");
        writer.text(name);
        writer.text(">");
    } else {
        writer.text("<unknown>");
    }
    writer.text(can_unwind ? ", can_unwind: true" : ", can_unwind: false");
    // The host never asks for a trace to be suppressed.
    writer.text(", no_stack_trace: false }");
    return writer.length();
}

void record_termination() { record_failure(Site{}, std::current_exception() != nullptr); }

void format_panic_line(PanicLine& line, const Site& site, bool can_unwind) {
    constexpr std::string_view prefix = "Orvane panic: ";
    std::memcpy(line.text, prefix.data(), prefix.size());
    const std::size_t record_length = format_record(
        line.text + prefix.size(), sizeof line.text - 1 - prefix.size(), site, can_unwind);
    line.record = std::string_view(line.text + prefix.size(), record_length);
    line.text[prefix.size() + record_length] = '\n';
    line.length = prefix.size() + record_length + 1;
}

}  // namespace orvane::crash_detail

namespace orvane {

void record_caught_exception() { crash_detail::record_failure(crash_detail::Site{}, true); }

void record_failed_result(std::source_location where) {
    crash_detail::Site site;
    site.file = where.file_name();
    site.line = where.line();
    site.column = where.column();
    crash_detail::record_failure(site, true);
}

void fatal(std::string_view, std::source_location where) {
    crash_detail::Site site;
    site.file = where.file_name();
    site.line = where.line();
    site.column = where.column();
    crash_detail::record_failure(site, true);
    // Lines already written to a redirected standard output are not lost;
    // nothing else runs, since tearing down a failed host can only fail again.
    std::fflush(nullptr);
    std::_Exit(101);
}

}  // namespace orvane
