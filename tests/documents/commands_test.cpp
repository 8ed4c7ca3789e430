#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>

#include "commands/documents/documents.hpp"

#include "base/file_path.hpp"
#include "documents/database.hpp"
#include "documents/extract.hpp"
#include "documents/indexer.hpp"
#include "documents/locations.hpp"
#include "platform/platform.hpp"
#include "support/standin_engine.hpp"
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
        test::install_standin(home_ / ".orvane" / "bin" /
                              platform::executable_file_name("orvane"));
        fs::create_directories(records_);
        test::write_file(docs_ / "notes.txt", "The word saffron is in here.\n");
    }
    // The engine's command lines so far, one a line.
    std::string calls() {
        const auto records = test::wait_for_records(records_, 1);
        std::string lines;
        for (const auto& record : records) {
            std::string line;
            for (const auto& arg : record.args) line += (line.empty() ? "" : " ") + arg;
            lines += line + "\n";
        }
        return lines;
    }
    static std::string text(const fs::path& path) { return test::text_of(path); }

    TempDir temp_;
    // A user's folder named beyond ASCII, as many are: every file of the
    // index is found and written there.
    fs::path home_ = temp_.path() / path_from("J\xC3\xB6rg \xC3\x85ngstr\xC3\xB6m");
    bool made_ = fs::create_directories(home_);
    fs::path records_ = home_ / "records";
    ScopedEnv records_env_{"ORVANE_TEST_RECORDS", text(records_)};
    ScopedEnv home_env_{"HOME", text(home_)};
    ScopedEnv profile_env_{"USERPROFILE", text(home_)};
    fs::path docs_ = home_ / "docs";
};

TEST_F(DocumentCommands, AddingAFolderStartsIndexingAndTheStatusCountsIt) {
    const auto added = add_document_folder(text(docs_));
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(calls(), "index\n");
    const Json& folder = added.value()["folders"].at(0);
    EXPECT_EQ(folder["path"], text(fs::canonical(docs_)));
    EXPECT_EQ(folder["files"], 0);
    EXPECT_EQ(added.value()["indexing"], nullptr);
    EXPECT_EQ(added.value()["full_text_only"], true);
    // The page says when PDFs wait for a reader this build lacks.
    EXPECT_EQ(added.value()["pdf_text"], reads_pdf_text);

    // The embedding model, once installed, is said to be; its server is
    // started beside the chat model's.
    test::write_file(home_ / ".orvane" / "models" / "nomic-embed-text-v1.5.Q4_K_M.gguf",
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
    ASSERT_TRUE(add_document_folder(text(docs_)));
    test::write_file(home_ / "file.txt", "x");
    fs::create_directories(docs_ / "inner");
    const std::string d = text(fs::canonical(docs_));
    const std::string missing = text(home_ / "missing");
    const std::string file = text(home_ / "file.txt");
    const std::pair<std::string, std::string> cases[] = {
        {"relative/folder", "'relative/folder' is not a full path to a folder"},
        {missing, "there is no folder at " + missing},
        {file, file + " is a file, not a folder"},
        {text(docs_ / "inner"), text(fs::canonical(docs_) / "inner") + " is inside " + d +
                                    ", which is already a document folder"},
        {text(home_), text(fs::canonical(home_)) + " holds " + d +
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
        const auto refused = add_document_folder(text(docs_));
        ASSERT_FALSE(refused);
        EXPECT_EQ(
            refused.error().message,
            "the document index is in use by another program (adding the folder waited too long); "
            "try again when indexing has finished");
    }
#ifndef _WIN32
    // (Windows has no such permissions for a test to take away.)
    fs::permissions(docs_, fs::perms::none);
    // Root lists any folder: the check runs as nobody for its duration.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(seteuid(65534), 0);
    }
    const auto unreadable = add_document_folder(text(docs_));
    if (root) {
        ASSERT_EQ(seteuid(0), 0);
    }
    fs::permissions(docs_, fs::perms::owner_all);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message, text(docs_) + " cannot be read: Permission denied");
#endif
}

TEST_F(DocumentCommands, StatusListsUnreadableFilesAndSearchTakesTheQuestionsVector) {
    test::write_file(docs_ / "fake.pdf", "no pdf");
    ASSERT_TRUE(add_document_folder(text(docs_)));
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
                                {"path", text(fs::canonical(docs_) / "fake.pdf")},
                                {"reason", "is not a PDF (it does not begin as one)"}}}));

    const auto hits = search_documents("saffron", "[0.5, 0.5]", 3);
    ASSERT_TRUE(hits) << hits.error().message;
    EXPECT_EQ(hits.value().at(0)["file"], "notes.txt");
    EXPECT_EQ(hits.value().at(0)["text"], "The word saffron is in here.\n");
    const auto bad = search_documents("saffron", "[0.5, \"x\"]", 3);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "the embedding is not a JSON array of numbers");
}

// Two folders whose names differ only beyond ASCII: on Linux names that are
// not UTF-8, both listed as "caf\uFFFD"; on Windows, whose names are
// Unicode, "café" and "cafè" as they are. Each is removed by what the status
// names it by, and only that one.
TEST_F(DocumentCommands, EveryFolderListedIsRemovedByWhatTheStatusNamesItBy) {
#ifdef _WIN32
    const fs::path one = home_ / path_from("caf\xC3\xA9");
    const fs::path other = home_ / path_from("caf\xC3\xA8");
#else
    const fs::path one = home_ / "caf\xE9";
    const fs::path other = home_ / "caf\xE8";
#endif
    fs::create_directories(one);
    fs::create_directories(other);
    ASSERT_TRUE(add_document_folder(text(one)));
    const auto added = add_document_folder(text(other));
    ASSERT_TRUE(added) << added.error().message;
    const Json folders = added.value()["folders"];
    ASSERT_EQ(folders.size(), 2u);
#ifdef _WIN32
    EXPECT_EQ(folders[0]["path"], text(fs::canonical(one)));
    EXPECT_EQ(folders[1]["path"], text(fs::canonical(other)));
#else
    EXPECT_EQ(folders[0]["path"], folders[1]["path"]);
#endif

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
    fs::create_directories(path_from(documents_folder()));
    test::write_file(path_from(progress_file()), R"({"state":"running","updated":1000,"files_done":3})");
    EXPECT_EQ(document_status().value()["indexing"]["state"], "stopped");
}

}  // namespace
}  // namespace orvane::documents::commands
