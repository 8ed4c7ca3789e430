#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "platform/platform.hpp"
#include "support/standin_engine.hpp"

namespace orvane::platform {
namespace {

using test::ScopedEnv;
using test::ScopedWorkingDirectory;
using test::TempDir;
using testing::ElementsAre;
namespace fs = std::filesystem;

// With WNOHANG, waitpid gives 0 while a child still runs and a process id if one has ended, and
// fails with ECHILD only when there is none. A child that has ended but was not reaped therefore
// counts too, though asking reaps it.
bool has_children() {
    errno = 0;
    return !(waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
}

// Runs `body` in a forked process standing in for the host and returns its
// exit status once it has ended.
int run_as_host(const std::function<int()>& body) {
    const pid_t host = fork();
    // _exit and not exit: the fork carries copies of the test program's exit handlers and
    // unflushed output, which must not run or be written a second time.
    if (host == 0) _exit(body());
    int status = 0;
    waitpid(host, &status, 0);
    // A host ended by a signal has no exit status. The -1 keeps that apart from the 0 and 1 that
    // the bodies return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The members depend on their order: the paths are built from dir_, and records_env_ from
// records_, so dir_ comes first and the environment variable last. They are destroyed in reverse,
// which restores the variable before the folder goes.
class StartDetached : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(records_);
        fs::create_directories(work_);
        test::make_executable(tool_, test::standin_script);
    }

    TempDir dir_;
    fs::path records_ = dir_.path() / "records";
    fs::path work_ = dir_.path() / "work";
    fs::path tool_ = dir_.path() / "bin" / "tool";
    ScopedEnv records_env_{"ORVANE_TEST_RECORDS", records_.string()};
};

TEST_F(StartDetached, PassesArgumentsAsTheyAreAndDetachesFromTheHost) {
    ScopedWorkingDirectory in_work(work_);
    // A shell in between would expand $HOME, split at the semicolon and the bar, and lose the
    // empty argument. Getting all five back unchanged shows that they went to the program as a
    // list.
    auto started = start_detached(tool_.string(), {"serve", "two words", "", "$HOME;|*", "ü"});
    ASSERT_TRUE(started.ok()) << started.error().message;
    // The middle process is already reaped and the child belongs to init.
    EXPECT_FALSE(has_children());

    auto records = test::wait_for_records(records_, 1);
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records[0];
    EXPECT_EQ(record.program, tool_.string());
    EXPECT_THAT(record.args, ElementsAre("serve", "two words", "", "$HOME;|*", "ü"));
    EXPECT_EQ(record.cwd, work_.string());
    EXPECT_EQ(record.stdin_target, "/dev/null");
    EXPECT_EQ(record.stdout_target, "/dev/null");
    EXPECT_EQ(record.stderr_target, "/dev/null");
    // The child must have left the host's session, or the end of the host's terminal could take it
    // down as well.
    EXPECT_NE(record.session, getsid(0));
}

TEST_F(StartDetached, SearchesBareNamesOnAbsolutePathEntriesOnly) {
    // A copy in the working directory must never be what runs.
    test::make_executable(work_ / "tool", test::standin_script);
    ScopedWorkingDirectory in_work(work_);
    const std::string bin = tool_.parent_path().string();
    struct Case {
        std::optional<std::string> path;
        bool found;
    };
    // An empty entry in PATH traditionally means the working directory, and ":nonexistent" starts
    // with one. Since work_ holds a runnable copy of the tool, a search that honoured such an
    // entry would succeed where false is expected.
    const Case cases[] = {
        {"/nonexistent:" + bin + ":/usr/bin:/bin", true},
        {"", false},
        {".", false},
        {":" + std::string("nonexistent"), false},
        {"bin", false},  // relative to the working directory
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        ScopedEnv path("PATH", c.path);
        auto started = start_detached("tool", {"x"});
        if (c.found) {
            ASSERT_TRUE(started.ok()) << started.error().message;
            auto records = test::wait_for_records(records_, 1);
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].program, tool_.string());
            // Record files are named by process id. Removing this one lets the last check of the
            // test show that the failing cases left no record.
            fs::remove(records_ / records[0].pid);
        } else {
            ASSERT_FALSE(started.ok()) << c.path.value_or("(unset)");
            EXPECT_EQ(started.error().message, "program not found");
        }
    }
    EXPECT_TRUE(test::read_records(records_).empty());
}

TEST_F(StartDetached, ReportsTheSystemTextWhenTheProgramCannotRun) {
    fs::create_directories(work_ / "folder");
    test::write_file(work_ / "plain", "not a program\n");
    test::make_executable(work_ / "garbage", "\x01\x02 no interpreter line");
    struct Case {
        const char* program;
        int error;
    };
    // The slash in each name keeps PATH out of it. "plain" fails for want of execute permission,
    // whereas "garbage" has it but is in no format the system can run, hence ENOEXEC.
    const Case cases[] = {
        {"./folder", EACCES},
        {"./plain", EACCES},
        {"./missing", ENOENT},
        {"./garbage", ENOEXEC},
    };
    ScopedWorkingDirectory in_work(work_);
    for (const auto& c : cases) {
        auto started = start_detached(c.program, {});
        ASSERT_FALSE(started.ok()) << c.program;
        EXPECT_EQ(started.error().message, std::strerror(c.error)) << c.program;
    }
    // A start that fails must reap its helper process too, or each failed try would leave a zombie
    // in the host.
    EXPECT_FALSE(has_children());
}

TEST_F(StartDetached, TheChildOutlivesAHostThatExits) {
    // Set before the fork, so that it passes through the host to the child and the child is still
    // waiting when the host has ended.
    ScopedEnv delay("ORVANE_TEST_DELAY", "1");
    const int host_status = run_as_host([&] {
        return start_detached(tool_.string(), {"pull", "x"}).ok() ? 0 : 1;
    });
    ASSERT_EQ(host_status, 0);
    // The host is gone; the record only appears a second later.
    auto records = test::wait_for_records(records_, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_THAT(records[0].args, ElementsAre("pull", "x"));
}

TEST_F(StartDetached, InheritedStreamsAreTheHostsOwn) {
    const fs::path output = dir_.path() / "host-output";
    // Done in a forked host because dup2 would otherwise redirect the output of the test program
    // itself for good.
    const int host_status = run_as_host([&] {
        const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        return start_detached(tool_.string(), {}, ChildStreams::inherited).ok() ? 0 : 1;
    });
    ASSERT_EQ(host_status, 0);
    auto records = test::wait_for_records(records_, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].stdout_target, output.string());
    EXPECT_EQ(records[0].stderr_target, output.string());
}

}  // namespace
}  // namespace orvane::platform
