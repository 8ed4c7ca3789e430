/*
 * Checks the model rules, the catalog and the pull records. The expected sizes, ids and catalog
 * rows come from JSON files under ORVANE_SOURCE_DIR, so the code is compared with those files and
 * not with copies kept here. The pull record tests write to a temporary folder, read back what was
 * written, and then ask whether a record still counts as live at a time the test passes in.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "models/catalog.hpp"
#include "models/model_id.hpp"
#include "models/pull_record.hpp"
#include "models/size_text.hpp"
#include "support/system_fixtures.hpp"

namespace orvane::models {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A file that cannot be opened makes the parse throw, so a wrong path fails the test instead of
// giving it empty data.
Json read_json(const std::string& relative) {
    std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/" + relative);
    return Json::parse(in);
}

// The interface checks its own rules against the same cases.
const Json& shared_cases() {
    static const Json cases = read_json("tests/models/model_rules_cases.json");
    return cases;
}

TEST(ModelRules, SizeTextMatchesTheSharedCases) {
    // Without this, an empty list would let the loop pass with nothing checked.
    ASSERT_FALSE(shared_cases()["size_text"].empty());
    for (const auto& c : shared_cases()["size_text"]) {
        EXPECT_EQ(format_model_size(c[0].get<std::uint64_t>()), c[1].get<std::string>()) << c[0];
    }
}

TEST(ModelRules, ModelIdMatchesTheSharedCases) {
    ASSERT_FALSE(shared_cases()["model_id"].empty());
    for (const auto& c : shared_cases()["model_id"]) {
        const std::string id = c[0];
        // Dumped as JSON so that spaces and control characters in an id can be seen in the failure
        // message.
        EXPECT_EQ(is_model_id(id), c[1].get<bool>()) << Json(id).dump();
    }
}

TEST(Catalog, IsTheCatalogFile) {
    const Json file = read_json("src/models/catalog.json");
    const auto rows = catalog_rows();
    // Both counts are settled first because the loop uses one index for the file, the rows and the
    // models.
    ASSERT_EQ(rows.size(), file["models"].size());
    ASSERT_EQ(catalog_models().size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Json& want = file["models"][i];
        // Account, repository, "resolve/main" and file name make up the path. download_path holds
        // just this, while download_url has the hub address in front of it.
        const std::string path = "/" + want["account"].get<std::string>() + "/" +
                                 want["repository"].get<std::string>() + "/resolve/main/" +
                                 want["filename"].get<std::string>();
        EXPECT_EQ(rows[i].id, want["id"]);
        EXPECT_EQ(rows[i].name, want["name"]);
        EXPECT_EQ(rows[i].size, want["size"]);
        EXPECT_EQ(rows[i].parameters, want["parameters"]);
        EXPECT_EQ(rows[i].description, want["description"]);
        EXPECT_EQ(rows[i].filename, want["filename"]);
        EXPECT_EQ(rows[i].download_url, file["hub"].get<std::string>() + path);
        EXPECT_EQ(catalog_models()[i].download_path, path);
        // Compares addresses: the lookup must return the catalog's own entry, not an equal copy.
        EXPECT_EQ(find_catalog_model(rows[i].id), &catalog_models()[i]);
    }
    // The lookup goes by id, so a file name finds nothing.
    EXPECT_EQ(find_catalog_model("gemma-2b.gguf"), nullptr);
    EXPECT_EQ(default_model(), file["default_model"]);
    EXPECT_EQ(engine_port(), file["engine_port"]);
    EXPECT_NE(find_catalog_model(default_model()), nullptr);
}

TEST(Catalog, TheEmbeddingModelIsTheCatalogFilesAndNoChatModel) {
    const Json file = read_json("src/models/catalog.json");
    const Json& entry = file.at("embedding_models").at(0);
    const auto& model = embedding_model();
    EXPECT_EQ(model.id, entry.at("id"));
    EXPECT_EQ(model.filename, entry.at("filename"));
    EXPECT_EQ(model.download_path, "/" + entry.at("account").get<std::string>() + "/" +
                                       entry.at("repository").get<std::string>() + "/resolve/main/" +
                                       entry.at("filename").get<std::string>());
    EXPECT_EQ(model.document_prefix, entry.at("document_prefix"));
    EXPECT_EQ(model.query_prefix, entry.at("query_prefix"));
    EXPECT_EQ(embedding_port(), file.at("embedding_port"));
    ASSERT_NE(find_embedding_model(model.id), nullptr);
    EXPECT_EQ(find_embedding_model(model.id)->filename, model.filename);
    // The two lookups are kept apart in both directions: the embedding model is not in the
    // catalog, and the default chat model is not among the embedding models.
    EXPECT_EQ(find_catalog_model(model.id), nullptr) << "never offered for chat";
    EXPECT_EQ(find_embedding_model(default_model()), nullptr);
}

class PullRecordFile : public testing::Test {
protected:
    test::TempDir dir_;
    // Built from dir_, so it must be declared after it. Each test gets a new fixture, and so a
    // folder and a record path of its own.
    fs::path file_ = pull_record_path(dir_.path().string(), "gemma-2b");
};

TEST_F(PullRecordFile, WhatIsWrittenReadsBackWhole) {
    EXPECT_EQ(file_, dir_.path() / "gemma-2b.pull.json");
    const PullRecord records[] = {
        {"gemma-2b", "running", 512, std::nullopt, std::nullopt, 4242, 1'700'000'000'000},
        {"gemma-2b", "done", 2048, 2048, std::nullopt, 7, 1},
        // A reason that quotes bytes that are not UTF-8 is still written.
        {"gemma-2b", "failed", 0, std::nullopt, "cannot write /m\xFF/x", 9, 2},
    };
    for (const auto& record : records) {
        // The records share one path, so each write has to replace the one before it.
        ASSERT_TRUE(write_pull_record(file_, record)) << record.state;
        const auto read = read_pull_record(file_);
        ASSERT_TRUE(read) << record.state;
        EXPECT_EQ(read->state, record.state);
        EXPECT_EQ(read->received, record.received);
        EXPECT_EQ(read->total, record.total);
        EXPECT_EQ(read->pid, record.pid);
        EXPECT_EQ(read->updated, record.updated);
        // Only the presence of the error is compared, because the text of the last one changes on
        // the way: the byte FF is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD
        // checked below.
        EXPECT_EQ(read->error.has_value(), record.error.has_value());
    }
    EXPECT_EQ(read_pull_record(file_)->error, "cannot write /m\xEF\xBF\xBD/x");
    // Nothing is left beside the record.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(PullRecordFile, WhatIsNoRecordReadsAsNone) {
    EXPECT_FALSE(read_pull_record(file_)) << "no file";
    // In turn: JSON cut short, an array in place of an object, a state that is not a string, and
    // no state at all.
    for (const char* text : {"{\"state\": \"runn", "[]", "{\"state\": 3}", "{}"}) {
        test::write_file(file_, text);
        EXPECT_FALSE(read_pull_record(file_)) << text;
    }
    // A readable state is enough to make a record. The other fields here have the wrong type:
    // received reads as absent, and without a usable time the record is not live, although it says
    // "running".
    test::write_file(file_, R"({"state": "running", "received": "a lot", "updated": "now"})");
    const auto odd = read_pull_record(file_);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->received, std::nullopt);
    EXPECT_FALSE(pull_record_live(*odd, std::chrono::system_clock::now()));
}

TEST(PullRecordLife, ARunningRecordLivesWhileItIsRefreshed) {
    // Taken once and passed in, so the ages are exact: one second old is live, one second past
    // pull_record_stale_after is not. A "done" record is not live however new it is.
    const auto now = std::chrono::system_clock::now();
    PullRecord record;
    record.state = "running";
    record.updated = record_time(now - std::chrono::seconds(1));
    EXPECT_TRUE(pull_record_live(record, now));
    record.updated = record_time(now - pull_record_stale_after - std::chrono::seconds(1));
    EXPECT_FALSE(pull_record_live(record, now));
    record.state = "done";
    record.updated = record_time(now);
    EXPECT_FALSE(pull_record_live(record, now));
}

}  // namespace
}  // namespace orvane::models
