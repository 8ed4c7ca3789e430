#include "commands/ai/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstring>

#include "platform/platform.hpp"

#include "support/loopback.hpp"
#include "support/standin_engine.hpp"

namespace orvane::ai {
namespace {

using test::ScopedEnv;
using test::ScopedWorkingDirectory;
using test::TempDir;
using testing::ElementsAre;
namespace fs = std::filesystem;
using platform::join_path;

const std::string engine = platform::executable_file_name("orvane");

#ifdef _WIN32
constexpr char path_separator = ';';
// Nothing there answers to the engine's name.
const std::string quiet_path = "C:\\windows\\system32";
#else
constexpr char path_separator = ':';
const std::string quiet_path = "/usr/bin:/bin";
#endif

// A home folder and a host working directory inside one temporary folder:
//   root/home                      HOME
//   root/install/host              the host's working directory
//   root/install/orvane-cli/bin    "../orvane-cli/bin" seen from the host
class EngineLauncher : public testing::Test {
protected:
    void install(const fs::path& at) { test::install_standin(at); }

    TempDir root_;
    fs::path home_ = root_.path() / "home";
    fs::path host_ = root_.path() / "install" / "host";
    fs::path records_ = root_.path() / "records";
    bool made_ = fs::create_directories(records_) && fs::create_directories(host_);
    ScopedEnv records_env_{"ORVANE_TEST_RECORDS", records_.string()};
    ScopedEnv userprofile_{"USERPROFILE", std::nullopt};
    ScopedEnv home_env_{"HOME", home_.string()};
    // Nothing on PATH may answer to the bare name unless a test puts it there.
    ScopedEnv path_{"PATH", quiet_path};
    ScopedWorkingDirectory in_host_{host_};

    const fs::path documents_copy_ = home_ / "Documents" / "orvane" / "orvane-cli" / "bin" / engine;
    const fs::path parent_copy_ = root_.path() / "install" / "orvane-cli" / "bin" / engine;
    const fs::path local_copy_ = host_ / "orvane-cli" / "bin" / engine;
    const fs::path home_copy_ = home_ / ".orvane" / "bin" / engine;

    // The program as the launcher named it, and the file that ran.
    static void expect_started(const test::LaunchRecord& record, const std::string& as,
                               const fs::path& file) {
#ifdef _WIN32
        EXPECT_EQ(record.argv0, as);
#else
        EXPECT_EQ(record.program, as);
#endif
        EXPECT_TRUE(fs::equivalent(record.program, file)) << record.program;
    }
};

TEST_F(EngineLauncher, TakesTheFirstCandidateThatExistsInPrecedenceOrder) {
    // Each step removes the winner of the step before.
    struct Step {
        fs::path installed;
        std::string started_as;
    };
    const Step steps[] = {
        {documents_copy_, documents_copy_.string()},
        {parent_copy_, join_path(join_path(join_path("..", "orvane-cli"), "bin"), engine)},
        {local_copy_, join_path(join_path(join_path(".", "orvane-cli"), "bin"), engine)},
        {home_copy_, home_copy_.string()},
    };
    for (const auto& step : steps) install(step.installed);

    for (const auto& step : steps) {
        auto answer = spawn_orvane_server("llama-3.2-1b");
        ASSERT_TRUE(answer.ok()) << answer.error().message;
        EXPECT_EQ(answer.value(), "Orvane server started for model llama-3.2-1b");
        auto records = test::wait_for_records(records_, 1);
        ASSERT_EQ(records.size(), 1u);
        expect_started(records[0], step.started_as, step.installed);
        EXPECT_TRUE(fs::equivalent(records[0].cwd, host_));
        EXPECT_THAT(records[0].args,
                    ElementsAre("serve", "--model", "llama-3.2-1b", "--port", "8080"));
        fs::remove(records_ / records[0].pid);
        fs::remove(step.installed);
    }
}

TEST_F(EngineLauncher, ServesTheDefaultModelAndStartsANewProcessOnEveryCall) {
    install(local_copy_);
    for (int i = 0; i < 2; ++i) {
        auto answer = spawn_orvane_server(std::nullopt);
        ASSERT_TRUE(answer.ok()) << answer.error().message;
        EXPECT_EQ(answer.value(), "Orvane server started for model gemma-2b");
    }
    auto records = test::wait_for_records(records_, 2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].pid, records[1].pid);
    for (const auto& record : records) {
        EXPECT_THAT(record.args, ElementsAre("serve", "--model", "gemma-2b", "--port", "8080"));
        EXPECT_EQ(record.stdout_target, test::null_device);
    }
#ifndef _WIN32
    // Started and let go: nothing of them is left for the host to reap.
    errno = 0;
    EXPECT_TRUE(waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
#endif
}

TEST_F(EngineLauncher, PassesOnlyTheStartOptionsItWasGiven) {
    install(local_copy_);
    using Args = std::vector<std::string>;
    const Args base{"serve", "--model", "phi", "--port", "8080"};
    const auto with = [&](Args more) {
        Args all = base;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const std::pair<ServeOptions, Args> cases[] = {
        {{}, base},
        {{.ctx_size = 8192, .threads = 6}, with({"--ctx-size", "8192", "--threads", "6"})},
        {{.ctx_size = 1048576}, with({"--ctx-size", "1048576"})},
        {{.threads = 1}, with({"--threads", "1"})},
        {{.context_memory = "compact"}, with({"--context-memory", "compact"})},
        {{.device = "cpu", .gpu_layers = 0}, with({"--device", "cpu", "--gpu-layers", "0"})},
        // A GPU's name goes as one argument, spaces, brackets and all.
        {{.device = "Radeon RX 7600 (RADV NAVI33); rm -rf /"},
         with({"--device", "Radeon RX 7600 (RADV NAVI33); rm -rf /"})},
    };
    for (const auto& [options, expected] : cases) {
        SCOPED_TRACE(testing::PrintToString(expected));
        auto answer = spawn_orvane_server("phi", options);
        ASSERT_TRUE(answer.ok()) << answer.error().message;
        EXPECT_EQ(answer.value(), "Orvane server started for model phi");
        auto records = test::wait_for_records(records_, 1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].args, expected);
        fs::remove(records_ / records[0].pid);
    }
}

TEST_F(EngineLauncher, RefusesAContextMemoryOrDeviceItCannotPassOnAndStartsNothing) {
    install(local_copy_);
    const std::pair<ServeOptions, std::string> cases[] = {
        {{.context_memory = "half"}, "context_memory must be \"full\" or \"compact\", not \"half\""},
        {{.device = ""}, "device is not a device's name: \"\""},
        {{.device = "--model"}, "device is not a device's name: \"--model\""},
        {{.device = "GPU\nsecond line"}, "device is not a device's name: \"GPU\\nsecond line\""},
        {{.device = std::string(257, 'x')}, "device is not a device's name: \"" + std::string(257, 'x') + "\""},
    };
    for (const auto& [options, message] : cases) {
        auto answer = spawn_orvane_server("phi", options);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().message, message);
    }
    EXPECT_TRUE(test::read_records(records_).empty());
}

TEST_F(EngineLauncher, PullPassesTheModelIdUnchanged) {
    install(local_copy_);
    auto answer = pull_model("my model; rm -rf /");
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(answer.value(), "Pull initiated for my model; rm -rf /");
    auto records = test::wait_for_records(records_, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_THAT(records[0].args, ElementsAre("pull", "my model; rm -rf /"));
}

TEST_F(EngineLauncher, AFolderNamedLikeTheEngineWinsAndFailsToStart) {
    install(home_copy_);  // a later candidate that would start, never tried
    fs::create_directories(local_copy_);
#ifdef _WIN32
    const std::string denied =
        test::system_text(test::under_wine() ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED);
#else
    const std::string denied = test::system_text(test::error_code::denied);
#endif

    auto serve = spawn_orvane_server(std::nullopt);
    ASSERT_FALSE(serve.ok());
    EXPECT_EQ(serve.error().message, "Failed to start orvane process: " + denied);
    auto pull = pull_model("gemma-2b");
    ASSERT_FALSE(pull.ok());
    EXPECT_EQ(pull.error().message, "Failed to start pull command: " + denied);
    EXPECT_TRUE(test::read_records(records_).empty());
}

TEST_F(EngineLauncher, NothingFoundGivesEachCommandsOwnText) {
    auto serve = spawn_orvane_server("gemma-2b");
    ASSERT_FALSE(serve.ok());
#ifdef _WIN32
    EXPECT_EQ(serve.error().message,
              "orvane.exe binary not found. Please verify orvane-cli/bin/orvane.exe exists.");
#else
    EXPECT_EQ(serve.error().message,
              "orvane binary not found. Please verify orvane-cli/bin/orvane exists.");
#endif
    auto pull = pull_model("gemma-2b");
    ASSERT_FALSE(pull.ok());
    EXPECT_EQ(pull.error().message, engine + " binary not found");
}

TEST_F(EngineLauncher, TheBareNameIsFoundInTheWorkingDirectoryButStartedFromPath) {
    // Only a copy in the working directory: found, but the program search
    // never looks there.
    install(host_ / engine);
    auto alone = spawn_orvane_server(std::nullopt);
    ASSERT_FALSE(alone.ok());
    EXPECT_EQ(alone.error().message, "Failed to start orvane process: program not found");
    EXPECT_EQ(pull_model("x").error().message, "Failed to start pull command: program not found");

    // With one on PATH as well, that one runs.
    const fs::path on_path = root_.path() / "path-bin" / engine;
    install(on_path);
    ScopedEnv path("PATH", on_path.parent_path().string() + path_separator + quiet_path);
    ASSERT_TRUE(spawn_orvane_server(std::nullopt).ok());
    auto records = test::wait_for_records(records_, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(fs::equivalent(records[0].program, on_path)) << records[0].program;

    // On PATH but not in the working directory: the search never gets there.
    fs::remove(host_ / engine);
    EXPECT_EQ(pull_model("x").error().message, engine + " binary not found");
}

TEST(EngineStatus, RunningOnlyWhileSomethingAcceptsOnThePort) {
    test::LoopbackListener listener;
    EXPECT_EQ(
        nlohmann::ordered_json(engine_status_on_port(listener.port())).dump(),
        R"({"running":true,"endpoint":"http://localhost:8080","model":"gemma-2b","version":"0.1.0"})");
    listener.close();
    EXPECT_EQ(
        nlohmann::ordered_json(engine_status_on_port(listener.port())).dump(),
        R"({"running":false,"endpoint":"http://localhost:8080","model":null,"version":"0.1.0"})");
}

}  // namespace
}  // namespace orvane::ai
