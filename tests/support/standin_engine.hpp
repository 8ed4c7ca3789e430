#pragma once

// A stand-in for a program the host starts: it writes down how it was
// started (its path, arguments, working directory, standard streams and
// session) into a folder named by ORVANE_TEST_RECORDS, one file per process,
// so tests can check exactly what the host launched. On POSIX systems it is a
// shell script; on Windows the program built from standin_win32.cpp, copied
// wherever a test installs it.

#include <map>
#include <string>
#include <vector>

#include "support/system_fixtures.hpp"

namespace orvane::test {

inline const char* const standin_script = R"sh(#!/bin/sh
# Captured before any redirection of our own.
stdin=$(readlink /proc/$$/fd/0)
stdout=$(readlink /proc/$$/fd/1)
stderr=$(readlink /proc/$$/fd/2)
[ -n "$ORVANE_TEST_DELAY" ] && sleep "$ORVANE_TEST_DELAY"
out="$ORVANE_TEST_RECORDS/$$"
{
  echo "program=$0"
  echo "cwd=$(pwd)"
  echo "stdin=$stdin"
  echo "stdout=$stdout"
  echo "stderr=$stderr"
  echo "session=$(cut -d' ' -f6 /proc/$$/stat)"
  for arg in "$@"; do echo "arg=$arg"; done
} > "$out.part" && mv "$out.part" "$out"
)sh";

#ifdef _WIN32
// The stand-in program, found beside the test's own executable by the path
// the build gave relative to it.
inline fs::path standin_program() {
    std::wstring own(32768, L'\0');
    own.resize(GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
    return fs::path(own).parent_path() / fs::path(ORVANE_STANDIN_RELATIVE);
}
#endif

// Installs the stand-in at `path`.
inline void install_standin(const fs::path& path) {
#ifdef _WIN32
    fs::create_directories(path.parent_path());
    fs::copy_file(standin_program(), path, fs::copy_options::overwrite_existing);
#else
    make_executable(path, standin_script);
#endif
}

// What the stand-in names as its standard streams when they are the null
// device.
#ifdef _WIN32
inline const std::string null_device = "NUL";
#else
inline const std::string null_device = "/dev/null";
#endif

struct LaunchRecord {
    std::string pid;
    // The file that ran: as the system started it on POSIX (relative stays
    // relative), the module's full path on Windows.
    std::string program;
    std::string argv0;    // Windows: the program's name on its command line
    std::string console;  // Windows: "none", "windowless" or "window"
    bool parsers_agree = true;  // Windows: run time and shell split alike
    std::string cwd;
    std::string stdin_target, stdout_target, stderr_target;
    long session = 0;
    std::vector<std::string> args;
};

// Arguments travel in hex so that any character, line breaks included, comes
// back exactly.
inline std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

inline LaunchRecord parse_record(const std::string& pid, const std::string& text) {
    LaunchRecord record;
    record.pid = pid;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t eq = line.find('=');
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "program") record.program = value;
        if (key == "cwd") record.cwd = value;
        if (key == "stdin") record.stdin_target = value;
        if (key == "stdout") record.stdout_target = value;
        if (key == "stderr") record.stderr_target = value;
        if (key == "session") record.session = std::stoi(value);
        if (key == "arg") record.args.push_back(value);
        if (key == "argx") record.args.push_back(from_hex(value));
        if (key == "argv0") record.argv0 = from_hex(value);
        if (key == "console") record.console = value;
        if (key == "parsers") record.parsers_agree = value == "agree";
    }
    return record;
}

// Finished records in the folder (partial ones are still being written).
inline std::vector<LaunchRecord> read_records(const fs::path& folder) {
    std::vector<LaunchRecord> records;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".part") continue;
        records.push_back(parse_record(text_of(entry.path().filename()), read_file(entry.path())));
    }
    return records;
}

inline std::vector<LaunchRecord> wait_for_records(const fs::path& folder, std::size_t count) {
    eventually([&] { return read_records(folder).size() >= count; });
    return read_records(folder);
}

}  // namespace orvane::test
