// Starting programs on Windows: the command line, the streams, the console
// and the program search, checked through the stand-in's record of how it
// was started.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "platform/win32/process_internal.hpp"
#include "support/standin_engine.hpp"
#include "support/win32_handles.hpp"

namespace orvane::platform {
namespace {

using test::native_path;
using test::ScopedEnv;
using test::ScopedWorkingDirectory;
using test::TempDir;
using testing::ElementsAreArray;
namespace fs = std::filesystem;

class StartDetached : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(records_);
        fs::create_directories(work_);
        test::install_standin(tool_);
    }

    // Waits for the records because start_detached returns without waiting for the child to write
    // anything.
    std::vector<test::LaunchRecord> records(std::size_t count) { return test::wait_for_records(records_, count); }

    TempDir dir_;
    fs::path records_ = dir_.path() / "records";
    fs::path work_ = dir_.path() / "work";
    // Spaces and characters beyond any code page in the program's own path.
    fs::path tool_ = dir_.path() / native_path("bin dir \xC3\xBC \xE6\xA8\xA1") / "tool.exe";
    ScopedEnv records_env_{"ORVANE_TEST_RECORDS", test::text_of(records_)};
};

TEST_F(StartDetached, EveryArgumentComesBackAsItWasGiven) {
    // What a C run time's parser makes hard: the empty argument, quotes,
    // backslashes before quotes and at the end, white space of every kind.
    const std::vector<std::string> args = {
        "serve",
        "",
        "two words",
        "a\"b",
        "\"",
        "\\",
        "trailing\\",
        "trailing space\\ ",
        "C:\\Program Files\\",
        "\\\\server\\share\\",
        "a\\\\\\\"b",
        "\\\"quoted\\\"",
        "tab\there",
        "new\nline",
        "$HOME;|*&^%PATH%<>",
        "\xC3\xBC \xE6\xA8\xA1\xE5\x9E\x8B \xF0\x9F\x98\x80",
    };
    auto started = start_detached(test::text_of(tool_), args);
    ASSERT_TRUE(started.ok()) << started.error().message;

    auto launched = records(1);
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_THAT(launched[0].args, ElementsAreArray(args));
    EXPECT_TRUE(launched[0].parsers_agree);
    EXPECT_EQ(launched[0].argv0, test::text_of(tool_));
    // Compared as files and not as text, since the system may spell the path of the same program
    // differently.
    EXPECT_TRUE(fs::equivalent(native_path(launched[0].program), tool_));
}

TEST(CommandLine, QuotesOnlyWhatNeedsIt) {
    struct Case {
        const wchar_t* arg;
        const wchar_t* quoted;
    };
    const Case cases[] = {
        {L"plain", L"plain"},
        {L"C:\\dir\\", L"C:\\dir\\"},  // no quotes, so backslashes stay single
        {L"", L"\"\""},
        {L"a b\\", L"\"a b\\\\\""},
        {L"a\"b", L"\"a\\\"b\""},
        {L"a\\\"b", L"\"a\\\\\\\"b\""},
    };
    for (const auto& c : cases) EXPECT_EQ(win32::quote_argument(c.arg), c.quoted) << test::narrow(c.arg);
    // The program's path is quoted by the same need, here for its space. An empty argument has to
    // appear as a pair of quotes, as otherwise it would vanish between the blanks.
    EXPECT_EQ(win32::command_line(L"C:\\a b\\tool.exe", {L"x", L""}), L"\"C:\\a b\\tool.exe\" x \"\"");
}

TEST_F(StartDetached, TheChildHasTheNullDeviceAndNoConsoleWindow) {
    ScopedWorkingDirectory in_work(work_);
    ASSERT_TRUE(start_detached(test::text_of(tool_), {"x"}).ok());
    auto launched = records(1);
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0].stdin_target, "NUL");
    EXPECT_EQ(launched[0].stdout_target, "NUL");
    EXPECT_EQ(launched[0].stderr_target, "NUL");
    // A console of its own that has no window: without CREATE_NO_WINDOW it
    // would share the host's console, or open a window from a windowed host.
    EXPECT_EQ(launched[0].console, "windowless");
    EXPECT_TRUE(fs::equivalent(native_path(launched[0].cwd), work_));
}

TEST_F(StartDetached, InheritedStreamsAreTheHostsOwn) {
    const fs::path output = dir_.path() / "host-output";
    // Opened without security attributes, so this handle is not inheritable as it stands: the
    // child gets the stream only if start_detached takes care of passing it on.
    HANDLE file = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
    // The process-wide error stream is swapped just for the call. It is restored before the handle
    // is closed and before the first ASSERT can leave the test, or later tests would be left with
    // a dead handle.
    SetStdHandle(STD_ERROR_HANDLE, file);
    auto started = start_detached(test::text_of(tool_), {}, ChildStreams::inherited);
    SetStdHandle(STD_ERROR_HANDLE, saved);
    CloseHandle(file);
    ASSERT_TRUE(started.ok()) << started.error().message;

    auto launched = records(1);
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_TRUE(fs::equivalent(native_path(launched[0].stderr_target), output));
    // Standard output was not replaced, so the child must show whatever the test program itself
    // has there.
    EXPECT_EQ(launched[0].stdout_target, test::describe_handle(GetStdHandle(STD_OUTPUT_HANDLE)));
}

TEST_F(StartDetached, LeavesNoHandleOfTheChildBehind) {
    DWORD before = 0, after = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
    ASSERT_TRUE(start_detached(test::text_of(tool_), {}).ok());
    // Counted before the record is awaited, because reading files could change the number. Process
    // or thread handles of the child left open would make it higher than before.
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
    EXPECT_EQ(after, before);
    // The result is not needed. Waiting lets the child write its record before the temporary
    // folder is removed.
    records(1);
}

TEST_F(StartDetached, SearchesBareNamesWithoutTheWorkingDirectory) {
    // A copy in the working directory must never be what runs.
    test::install_standin(work_ / "tool.exe");
    ScopedWorkingDirectory in_work(work_);
    const std::string bin = test::text_of(tool_.parent_path());
    struct Case {
        std::optional<std::string> path;
        bool found;
    };
    // Windows' own search for a bare name also looks in the working directory, where a runnable
    // copy now lies. The cases marked false would therefore succeed if the name were simply handed
    // to the system.
    const Case cases[] = {
        {"C:\\nonexistent;" + bin + ";C:\\windows", true},
        {"\"" + bin + "\"", true},  // quoted entries are common
        {"", false},
        {".", false},
        {"work", false},  // relative to the working directory
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        ScopedEnv path("PATH", c.path);
        // The ".exe" is the search's to add.
        auto started = start_detached("tool", {"x"});
        if (c.found) {
            ASSERT_TRUE(started.ok()) << started.error().message;
            auto launched = records(1);
            ASSERT_EQ(launched.size(), 1u);
            EXPECT_TRUE(fs::equivalent(native_path(launched[0].program), tool_))
                << *c.path << " ran " << launched[0].program;
            // Takes away the record of this start, so that the next successful case again waits
            // for exactly one and the final check finds the folder empty.
            fs::remove(records_ / launched[0].pid);
        } else {
            ASSERT_FALSE(started.ok()) << c.path.value_or("(unset)");
            EXPECT_EQ(started.error().message, "program not found");
        }
    }
    EXPECT_TRUE(test::read_records(records_).empty());
}

TEST_F(StartDetached, ReportsTheSystemTextWhenTheProgramCannotRun) {
    fs::create_directories(work_ / "folder.exe");
    test::write_file(work_ / "plain.exe", "not a program\r\n");
    struct Case {
        const char* program;
        DWORD error;
        // Wine reports a folder given as a program with another code than Windows does, so each
        // case carries both and the check picks one at run time.
        DWORD under_wine;
    };
    const Case cases[] = {
        {".\\folder.exe", ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE},
        {".\\missing.exe", ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {".\\plain.exe", ERROR_BAD_EXE_FORMAT, ERROR_BAD_EXE_FORMAT},
    };
    ScopedWorkingDirectory in_work(work_);
    for (const auto& c : cases) {
        auto started = start_detached(c.program, {});
        ASSERT_FALSE(started.ok()) << c.program;
        EXPECT_EQ(started.error().message,
                  test::system_text(test::under_wine() ? c.under_wine : c.error))
            << c.program;
    }
    // The length 3 keeps the zero character inside the string. A command line ends at its first
    // zero, so the child would see just "a" and lose the rest; the start has to be refused
    // instead.
    EXPECT_FALSE(start_detached(test::text_of(tool_), {std::string("a\0b", 3)}).ok());
    EXPECT_TRUE(test::read_records(records_).empty());
}

}  // namespace
}  // namespace orvane::platform
