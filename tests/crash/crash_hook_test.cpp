#include "lib/crash_hook.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs the crash probe in `folder` as its working directory.
ProbeRun run_probe(const std::string& mode, const fs::path& folder) {
    int err[2];
    if (pipe(err) != 0) throw std::runtime_error("pipe");
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(folder.c_str()) != 0) _exit(90);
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
    const Case cases[] = {
        {"fatal", record(R"({ file: "src\\lib", line: 42, column: 13 })", true), 101, 0},
        {"throw-located", record(R"({ file: "throw \"site\".cpp", line: 77, column: 53 })", true),
         -1, SIGABRT},
        {"throw-plain", record("<unknown>", true), -1, SIGABRT},
        {"segfault", record("<signal SIGSEGV>", false), -1, SIGSEGV},
        {"stack-overflow", record("<signal SIGSEGV>", false), -1, SIGSEGV},
        {"abort", record("<signal SIGABRT>", false), -1, SIGABRT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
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
}

TEST(CrashHook, AnUnwritableFolderLosesOnlyTheFile) {
    TempDir folder;
    // A directory in the file's place: nothing can open it for writing,
    // whoever runs the test.
    fs::create_directory(folder.path() / "orvane_crash.log");
    const ProbeRun run = run_probe("segfault", folder.path());
    EXPECT_EQ(run.signal, SIGSEGV);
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
