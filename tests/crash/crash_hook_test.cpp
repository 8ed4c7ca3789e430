#include "crash/crash_hook.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstring>

#include "support/system_fixtures.hpp"

namespace orvane {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

struct ProbeRun {
    int exit_status = -1;  // when it exited
    int signal = 0;        // when a signal ended it
    std::string standard_error;
};

#ifdef _WIN32
// Runs the crash probe in `folder` as its working directory, its standard
// error on a pipe.
ProbeRun run_probe(const std::string& mode, const fs::path& folder) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) throw std::runtime_error("pipe");
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    std::wstring own(32768, L'\0');
    own.resize(GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
    const std::wstring probe = (fs::path(own).parent_path() / CRASH_PROBE).wstring();
    std::wstring line = L"\"" + probe + L"\" " + test::wide(mode);
    PROCESS_INFORMATION process{};
    const bool started = CreateProcessW(probe.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, folder.c_str(), &startup, &process);
    CloseHandle(write_end);
    if (!started) throw std::runtime_error("cannot start the probe");
    ProbeRun run;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        run.standard_error.append(buffer, n);
    }
    CloseHandle(read_end);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    run.exit_status = static_cast<int>(status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return run;
}
#else
// Runs the crash probe in `folder` as its working directory, with the given
// file-creation mask.
ProbeRun run_probe(const std::string& mode, const fs::path& folder, mode_t mask = 022) {
    int err[2];
    if (pipe(err) != 0) throw std::runtime_error("pipe");
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(folder.c_str()) != 0) _exit(90);
        umask(mask);
        // The crashes are meant; a core dump of each would only cost time.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        close(err[1]);
        execl(CRASH_PROBE, CRASH_PROBE, mode.c_str(), static_cast<char*>(nullptr));
        _exit(91);
    }
    close(err[1]);
    ProbeRun run;
    char buffer[4096];
    ssize_t n;
    while ((n = read(err[0], buffer, sizeof buffer)) > 0) run.standard_error.append(buffer, n);
    close(err[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    return run;
}
#endif

std::string record(const std::string& location, bool can_unwind) {
    return "Failure { payload: <withheld>, location: " + location +
           ", can_unwind: " + (can_unwind ? "true" : "false") + ", no_stack_trace: false }";
}

TEST(CrashHook, EachKindOfFailureLeavesOneRecordWithoutItsMessage) {
    struct Case {
        const char* mode;
        std::string record;
        int exit_status;
        int signal;
    };
#ifdef _WIN32
    // The process ends as it would without the hook: abort's status 3, or the
    // exception's code.
    const int aborted = 3, access_violation = static_cast<int>(EXCEPTION_ACCESS_VIOLATION),
              stack_overflow = static_cast<int>(EXCEPTION_STACK_OVERFLOW);
    const Case cases[] = {
        {"fatal", record(R"({ file: "src\\lib", line: 42, column: 13 })", true), 101, 0},
        {"throw-plain", record("<unknown>", true), aborted, 0},
        {"segfault", record("<signal SIGSEGV>", false), access_violation, 0},
        {"stack-overflow", record("<signal SIGSEGV>", false), stack_overflow, 0},
        {"abort", record("<signal SIGABRT>", false), aborted, 0},
    };
#else
    const Case cases[] = {
        {"fatal", record(R"({ file: "src\\lib", line: 42, column: 13 })", true), 101, 0},
        {"throw-plain", record("<unknown>", true), -1, SIGABRT},
        {"segfault", record("<signal SIGSEGV>", false), -1, SIGSEGV},
        {"stack-overflow", record("<signal SIGSEGV>", false), -1, SIGSEGV},
        {"abort", record("<signal SIGABRT>", false), -1, SIGABRT},
    };
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
#ifdef _WIN32
        // Wine keeps no stack back for the filter after an overflow (it
        // ignores SetThreadStackGuarantee) and ends the process silently;
        // Windows runs the filter on the guaranteed reserve.
        if (std::string_view(c.mode) == "stack-overflow" && test::under_wine()) continue;
#endif
        TempDir folder;
        // An earlier, longer record: the new one replaces it entirely.
        test::write_file(folder.path() / "orvane_crash.log", std::string(10000, 'x'));

        const ProbeRun run = run_probe(c.mode, folder.path());
        EXPECT_EQ(run.exit_status, c.exit_status);
        EXPECT_EQ(run.signal, c.signal);
        EXPECT_EQ(run.standard_error, "Orvane panic: " + c.record + "\n");
        EXPECT_EQ(test::read_file(folder.path() / "orvane_crash.log"), c.record);
    }
}

TEST(CrashHook, CreatesTheLogInTheWorkingDirectory) {
    TempDir folder;
    run_probe("fatal", folder.path());
    EXPECT_TRUE(fs::is_regular_file(folder.path() / "orvane_crash.log"));
}

TEST(CrashHook, AReadOnlyLogStaysAsItWasWhileStandardErrorStillGetsTheLine) {
    TempDir folder;
    const fs::path log = folder.path() / "orvane_crash.log";
    test::write_file(log, "an earlier crash the user kept");
    fs::permissions(log, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    const ProbeRun run = run_probe("fatal", folder.path());
    EXPECT_EQ(run.exit_status, 101);
    EXPECT_EQ(run.standard_error.rfind("Orvane panic: Failure { ", 0), 0u);
    EXPECT_EQ(test::read_file(log), "an earlier crash the user kept");
    // Windows will not delete a read-only file when the folder goes.
    fs::permissions(log, fs::perms::owner_write, fs::perm_options::add);
}

#ifndef _WIN32
TEST(CrashHook, ALogCreatedUnderARestrictiveUmaskStillTakesThisAndTheNextRecord) {
    TempDir folder;
    const fs::path log = folder.path() / "orvane_crash.log";
    // The umask alone would make the new file read-only for everyone.
    run_probe("fatal", folder.path(), 0222);
    EXPECT_EQ(test::read_file(log), record(R"({ file: "src\\lib", line: 42, column: 13 })", true));

    const ProbeRun later = run_probe("segfault", folder.path(), 0222);
    EXPECT_EQ(later.signal, SIGSEGV);
    EXPECT_EQ(test::read_file(log), record("<signal SIGSEGV>", false));
    // Others get no more than the umask allows.
    EXPECT_EQ(fs::status(log).permissions() & (fs::perms::group_write | fs::perms::others_write),
              fs::perms::none);
}
#endif

TEST(CrashHook, AnUnwritableFolderLosesOnlyTheFile) {
    TempDir folder;
    // A directory in the file's place: nothing can open it for writing,
    // whoever runs the test.
    fs::create_directory(folder.path() / "orvane_crash.log");
    const ProbeRun run = run_probe("segfault", folder.path());
#ifdef _WIN32
    EXPECT_EQ(run.exit_status, static_cast<int>(EXCEPTION_ACCESS_VIOLATION));
#else
    EXPECT_EQ(run.signal, SIGSEGV);
#endif
    EXPECT_EQ(run.standard_error, "Orvane panic: " + record("<signal SIGSEGV>", false) + "\n");
}

TEST(FailureRecord, EscapesTheFileNameAndNeverOverrunsItsBuffer) {
    crash_detail::Site site;
    site.file = "a\\b\"c\nd\te\r\x01\x7f\xC3\xA9.cpp";
    site.line = 4294967295u;
    site.column = 1;
    char buffer[512];
    const std::size_t length = crash_detail::format_record(buffer, sizeof buffer, site, false);
    EXPECT_EQ(std::string(buffer, length), record(R"({ file: "a\\b\"c\nd\te\r\u{1}\u{7f})"
                                                  "\xC3\xA9"
                                                  R"(.cpp", line: 4294967295, column: 1 })",
                                                  false));

    char small[20];
    std::memset(small, '#', sizeof small);
    EXPECT_EQ(crash_detail::format_record(small, 16, site, true), 16u);
    EXPECT_EQ(std::string(small + 16, 4), "####");
}

}  // namespace
}  // namespace orvane
