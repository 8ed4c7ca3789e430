#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "commands/documents/documents.hpp"
#include "documents/database.hpp"
#include "documents/indexer.hpp"
#include "documents/locations.hpp"
#include "platform/platform.hpp"
#include "support/system_fixtures.hpp"

namespace orvane::documents::commands {
namespace {

using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

class DocumentCommands : public testing::Test {
protected:
    void SetUp() override {
        // An engine that only notes how it was started.
        test::make_executable(home_.path() / ".orvane" / "bin" / "orvane",
                              "#!/bin/sh\necho \"$@\" >> \"$HOME/engine-calls\"\n");
        test::write_file(docs_ / "notes.txt", "The word saffron is in here.\n");
    }
    std::string calls() {
        test::eventually([&] { return fs::exists(home_.path() / "engine-calls"); });
        return test::read_file(home_.path() / "engine-calls");
    }

    TempDir home_;
    ScopedEnv home_env_{"HOME", home_.path().string()};
    fs::path docs_ = home_.path() / "docs";
};

TEST_F(DocumentCommands, AddingAFolderStartsIndexingAndTheStatusCountsIt) {
    const auto added = add_document_folder(docs_.string());
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(calls(), "index\n");
    const Json& folder = added.value()["folders"].at(0);
    EXPECT_EQ(folder["path"], fs::canonical(docs_).string());
    EXPECT_EQ(folder["files"], 0);
    EXPECT_EQ(added.value()["indexing"], nullptr);
    EXPECT_EQ(added.value()["full_text_only"], true);

    // The embedding model, once installed, is said to be; its server is
    // started beside the chat model's.
    test::write_file(home_.path() / ".orvane" / "models" / "nomic-embed-text-v1.5.Q4_K_M.gguf",
                     "GGUF");
    const auto status = document_status();
    EXPECT_EQ(status.value()["full_text_only"], false);
    // (Unless this machine already has something on that port.)
    if (!platform::tcp_accepts("127.0.0.1", 8081, std::chrono::milliseconds(50))) {
        EXPECT_TRUE(test::eventually([&] {
            return calls().find("serve --model nomic-embed-text-v1.5 --port 8081 --embeddings") !=
                   std::string::npos;
        }));
    }

    ASSERT_TRUE(remove_document_folder(docs_.string()));
    EXPECT_TRUE(document_status().value()["folders"].empty());
}

TEST_F(DocumentCommands, RefuseWhatIsNoFolderOfItsOwnWithTheExactReason) {
    ASSERT_TRUE(add_document_folder(docs_.string()));
    test::write_file(home_.path() / "file.txt", "x");
    fs::create_directories(docs_ / "inner");
    const std::string d = fs::canonical(docs_).string();
    const std::pair<std::string, std::string> cases[] = {
        {"relative/folder", "'relative/folder' is not a full path to a folder"},
        {(home_.path() / "missing").string(),
         "there is no folder at " + (home_.path() / "missing").string()},
        {(home_.path() / "file.txt").string(),
         (home_.path() / "file.txt").string() + " is a file, not a folder"},
        {(docs_ / "inner").string(),
         d + "/inner is inside " + d + ", which is already a document folder"},
        {home_.path().string(), fs::canonical(home_.path()).string() + " holds " + d +
                                    ", which is already a document folder; remove that one first"},
    };
    for (const auto& [path, reason] : cases) {
        const auto refused = add_document_folder(path);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().message, reason);
    }
    const auto absent = remove_document_folder("/not/added");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message, "/not/added is not one of the document folders");
}

TEST_F(DocumentCommands, AnIndexInUseIsSaidSoAndAnUnreadableFolderIsNamed) {
    ASSERT_TRUE(document_status());
    auto indexer = Database::open(index_file(), 1000);
    {
        Transaction writing(indexer.value());
        ASSERT_TRUE(writing.begin());
        const auto refused = add_document_folder(docs_.string());
        ASSERT_FALSE(refused);
        EXPECT_EQ(
            refused.error().message,
            "the document index is in use by another program (adding the folder waited too long); "
            "try again when indexing has finished");
    }
    fs::permissions(docs_, fs::perms::none);
    // Root lists any folder: the check runs as nobody for its duration.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(seteuid(65534), 0);
    }
    const auto unreadable = add_document_folder(docs_.string());
    if (root) {
        ASSERT_EQ(seteuid(0), 0);
    }
    fs::permissions(docs_, fs::perms::owner_all);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message, docs_.string() + " cannot be read: Permission denied");
}

TEST_F(DocumentCommands, StatusListsUnreadableFilesAndSearchTakesTheQuestionsVector) {
    test::write_file(docs_ / "fake.pdf", "no pdf");
    ASSERT_TRUE(add_document_folder(docs_.string()));
    {
        // The run the engine would make.
        auto db = Database::open(index_file(), 1000);
        ASSERT_TRUE(index_folders(db.value(), nullptr));
    }
    const auto status = document_status().value();
    const Json& folder = status["folders"].at(0);
    EXPECT_EQ(folder["files"], 2);
    EXPECT_EQ(folder["indexed"], 1);
    EXPECT_EQ(folder["unreadable"],
              Json::array({Json{{"name", "fake.pdf"},
                                {"path", fs::canonical(docs_).string() + "/fake.pdf"},
                                {"reason", "is not a PDF (it does not begin as one)"}}}));

    const auto hits = search_documents("saffron", "[0.5, 0.5]", 3);
    ASSERT_TRUE(hits) << hits.error().message;
    EXPECT_EQ(hits.value().at(0)["file"], "notes.txt");
    EXPECT_EQ(hits.value().at(0)["text"], "The word saffron is in here.\n");
    const auto bad = search_documents("saffron", "[0.5, \"x\"]", 3);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "the embedding is not a JSON array of numbers");
}

// Two folders whose names are not UTF-8 and differ only where they are not
// are both listed as "caf\uFFFD": each is removed by what the status names
// it by, and only that one.
TEST_F(DocumentCommands, EveryFolderListedIsRemovedByWhatTheStatusNamesItBy) {
    const fs::path latin1 = home_.path() / "caf\xE9";
    const fs::path other = home_.path() / "caf\xE8";
    fs::create_directories(latin1);
    fs::create_directories(other);
    ASSERT_TRUE(add_document_folder(latin1.string()));
    const auto added = add_document_folder(other.string());
    ASSERT_TRUE(added) << added.error().message;
    const Json folders = added.value()["folders"];
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0]["path"], folders[1]["path"]);

    const auto removed = remove_document_folder(folders[0]["id"].get<std::int64_t>());
    ASSERT_TRUE(removed) << removed.error().message;
    ASSERT_EQ(removed.value()["folders"].size(), 1u);
    EXPECT_EQ(removed.value()["folders"][0]["id"], folders[1]["id"]);
    ASSERT_TRUE(remove_document_folder(folders[1]["id"].get<std::int64_t>()));
    EXPECT_TRUE(document_status().value()["folders"].empty());
    const auto absent = remove_document_folder(folders[1]["id"].get<std::int64_t>());
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message,
              "there is no document folder " + folders[1]["id"].dump());
}

TEST_F(DocumentCommands, AStoppedRunReadsAsStopped) {
    fs::create_directories(documents_folder());
    test::write_file(progress_file(), R"({"state":"running","updated":1000,"files_done":3})");
    EXPECT_EQ(document_status().value()["indexing"]["state"], "stopped");
}

}  // namespace
}  // namespace orvane::documents::commands
