#include "commands/ai/pull_status.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "models/pull_record.hpp"
#include "support/system_fixtures.hpp"

namespace orvane::ai {
namespace {

using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::int64_t ms_ago(std::chrono::seconds age) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               (std::chrono::system_clock::now() - age).time_since_epoch())
        .count();
}

class PullStatus : public testing::Test {
protected:
    void write_record(const std::string& id, const Json& record) {
        fs::create_directories(models_);
        test::write_file(models_ / (id + ".pull.json"), record.dump());
    }

    TempDir home_;
    fs::path models_ = home_.path() / ".orvane" / "models";
    ScopedEnv userprofile_{"USERPROFILE", std::nullopt};
    ScopedEnv home_env_{"HOME", home_.path().string()};
};

TEST_F(PullStatus, ReadsTheEngineRecordAndTellsAnAbandonedPullFromARunningOne) {
    const auto running = [](std::chrono::seconds age) {
        return Json{{"model", "gemma-2b"}, {"state", "running"}, {"received", 512}, {"total", 2048},
                    {"error", nullptr},     {"pid", 4242},       {"updated", ms_ago(age)}};
    };
    struct Case {
        const char* name;
        Json record;
        Json expected;
    };
    const Case cases[] = {
        {"running",
         running(std::chrono::seconds(1)),
         {{"model", "gemma-2b"}, {"state", "running"}, {"received", 512}, {"total", 2048}, {"error", nullptr}}},
        {"abandoned",
         running(models::pull_record_stale_after + std::chrono::seconds(5)),
         {{"model", "gemma-2b"},
          {"state", "failed"},
          {"received", 512},
          {"total", 2048},
          {"error", "the pull stopped before it finished (its process is gone)"}}},
        {"failed",
         {{"model", "gemma-2b"}, {"state", "failed"}, {"received", 0}, {"total", nullptr},
          {"error", "cannot download gemma-2b: HTTP 404"}, {"updated", ms_ago(std::chrono::hours(2))}},
         {{"model", "gemma-2b"},
          {"state", "failed"},
          {"received", 0},
          {"total", nullptr},
          {"error", "cannot download gemma-2b: HTTP 404"}}},
        {"done",
         {{"model", "gemma-2b"}, {"state", "done"}, {"received", 2048}, {"total", 2048}, {"error", nullptr}},
         {{"model", "gemma-2b"}, {"state", "done"}, {"received", 2048}, {"total", 2048}, {"error", nullptr}}},
    };
    for (const auto& c : cases) {
        write_record("gemma-2b", c.record);
        auto status = pull_status("gemma-2b");
        ASSERT_TRUE(status.ok()) << c.name;
        EXPECT_EQ(status.value(), c.expected) << c.name;
    }
}

TEST_F(PullStatus, IsNullWithoutARecordOrWithOneThatCannotBeRead) {
    EXPECT_EQ(pull_status("gemma-2b").value(), Json(nullptr));
    fs::create_directories(models_);
    test::write_file(models_ / "gemma-2b.pull.json", "{\"state\": \"runn");
    EXPECT_EQ(pull_status("gemma-2b").value(), Json(nullptr));
}

TEST_F(PullStatus, RefusesIdsThatNameAPath) {
    write_record("x", {{"state", "done"}});
    for (const char* id : {"", "..", "../models/x", "a\\b", "c:x"}) {
        auto status = pull_status(id);
        ASSERT_FALSE(status.ok()) << id;
        EXPECT_EQ(status.error().message, "'" + std::string(id) + "' is not a model id");
    }
}

TEST_F(PullStatus, ANewPullForgetsTheLastOutcomeButNotARunningPull) {
    write_record("gemma-2b", {{"state", "failed"}, {"error", "HTTP 404"}});
    forget_finished_pull("gemma-2b");
    EXPECT_EQ(pull_status("gemma-2b").value(), Json(nullptr));

    write_record("gemma-2b", {{"state", "running"}, {"updated", ms_ago(std::chrono::seconds(1))}});
    forget_finished_pull("gemma-2b");
    EXPECT_EQ(pull_status("gemma-2b").value()["state"], "running");
}

}  // namespace
}  // namespace orvane::ai
