#pragma once

// A stand-in for a program the host starts: a shell script that writes down
// how it was started (its path, arguments, working directory, standard
// streams and session) into a folder named by ORVANE_TEST_RECORDS, one file
// per process, so tests can check exactly what the host launched.

#include <unistd.h>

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

struct LaunchRecord {
    std::string pid;
    std::string program;
    std::string cwd;
    std::string stdin_target, stdout_target, stderr_target;
    pid_t session = 0;
    std::vector<std::string> args;
};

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
    }
    return record;
}

// Finished records in the folder (partial ones are still being written).
inline std::vector<LaunchRecord> read_records(const fs::path& folder) {
    std::vector<LaunchRecord> records;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".part") continue;
        records.push_back(parse_record(entry.path().filename().string(), read_file(entry.path())));
    }
    return records;
}

inline std::vector<LaunchRecord> wait_for_records(const fs::path& folder, std::size_t count) {
    eventually([&] { return read_records(folder).size() >= count; });
    return read_records(folder);
}

}  // namespace orvane::test
