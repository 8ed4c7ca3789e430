/*
 * The tests run the indexer and the searcher against a real SQLite file in a temporary directory.
 * The fixture opens that database and registers one folder; a test then writes documents there,
 * runs the indexer and checks the outcome through searches, row counts and the returned progress.
 * Files must be written before a run, since searches see only what a run has stored. Two embedders
 * replace a real model: one whose vectors follow the words of a text, and one whose vectors are
 * unrelated to it. The last test works without the fixture, on damaged files alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <regex>
#include <nlohmann/json.hpp>

#include "base/file_path.hpp"
#include "documents/database.hpp"
#include "documents/embedding_model.hpp"
#include "documents/extract.hpp"
#include "documents/indexer.hpp"
#include "documents/pdf_fixture.hpp"
#include "documents/search.hpp"
#include "support/system_fixtures.hpp"

namespace orvane::documents {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Vectors by hashed word counts: texts that share words point the same way,
// so a search by vector alone finds them; "synonyms" map two words to one
// slot, which full text cannot see.
class WordEmbedder : public Embedder {
public:
    std::string model() const override { return model_; }
    // Returns one vector per text, in the order given. Each word adds 1 to its slot, so "Zircon
    // dial, zircon" gives 2 in the slot of "zircon" and 1 in that of "dial", unless the two share
    // a slot.
    Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override {
        ++calls;
        // The test of an absent embedder compares the run's reported error with this exact text.
        if (away) return Error{"the embedding server does not answer"};
        std::vector<std::vector<float>> out;
        for (const auto& text : texts) {
            std::vector<float> v(64, 0.0f);
            std::string word;
            // A word is counted only when a character that is not a letter follows it. The added
            // space ends the last one; without it "zircon dial" would lose "dial".
            for (const char c : text + " ") {
                // std::isalpha is undefined for negative values, which a plain char may hold for
                // bytes beyond ASCII. Digits end a word too, so "part12" counts as "part".
                if (std::isalpha(static_cast<unsigned char>(c))) {
                    word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                } else if (!word.empty()) {
                    // This comes after lower-casing and before hashing, so "Beacon" and
                    // "lighthouse" add to the same slot and a question with one points at texts
                    // with the other.
                    if (word == "beacon") word = "lighthouse";
                    v[std::hash<std::string>{}(word) % 64] += 1;
                    word.clear();
                }
            }
            out.push_back(v);
        }
        return out;
    }
    // Takes the value without a check, so it may be called only while away is false.
    std::vector<float> vector_of(const std::string& text) { return embed({text}).value()[0]; }

    // Tests change this between runs to act as a different model; the vectors themselves do not
    // depend on it.
    std::string model_ = "words";
    bool away = false;
    int calls = 0;
};

// Word counts are far sparser than a trained model's vectors: a one-word
// question shares a third of its direction with a short chunk holding it.
constexpr double word_floor = 0.2;

// Unit vectors in random directions: vectors that carry nothing.
class RandomEmbedder : public Embedder {
public:
    std::string model() const override { return "random"; }
    // The texts only set how many vectors come back. Embedding the same text twice gives two
    // unrelated directions.
    Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override {
        std::vector<std::vector<float>> out;
        for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(vector());
        return out;
    }
    // Independent normal draws, scaled to length 1, favour no direction. With 768 dimensions the
    // cosine of two such vectors stays near 0, typically within a few times 1/sqrt(768), about
    // 0.036.
    std::vector<float> vector() {
        std::normal_distribution<float> normal;
        std::vector<float> v(768);
        float norm = 0;
        for (float& x : v) {
            x = normal(random_);
            norm += x * x;
        }
        for (float& x : v) x /= std::sqrt(norm);
        return v;
    }

private:
    // The fixed seed starts each embedder on the same sequence, and every vector moves it on, so
    // successive vectors differ.
    std::mt19937 random_{37};
};

// Each test gets a new fixture object, and with it a directory and an index of its own. Nothing
// carries over between tests.
class Index : public testing::Test {
protected:
    // The folder is registered before anything has been written into it. A fatal failure here
    // makes the test framework skip the test's body, so tests may use db_ without checking it.
    void SetUp() override {
        auto opened = Database::open((dir_.path() / "index.sqlite3").string(), 1000);
        ASSERT_TRUE(opened) << opened.error().message;
        db_.emplace(std::move(opened.value()));
        ASSERT_TRUE(add_folder(*db_, docs_.string()));
    }

    // A failed run is recorded as a test failure and gives an empty Progress, so the test goes on
    // and its later checks see zeros.
    Progress run(Embedder* embedder = nullptr, RunOptions options = {}) {
        auto ran = index_folders(*db_, embedder, options);
        EXPECT_TRUE(ran) << (ran ? "" : ran.error().message);
        return ran ? ran.value() : Progress{};
    }

    // Builds a new Searcher for each call, so no state is kept from earlier searches. It asks for
    // at most 5 hits, which caps the counts tests can expect. Without an embedding the question is
    // ranked by full text alone.
    std::vector<Hit> find(const std::string& question, const std::vector<float>& embedding = {},
                          double floor = catalog_similarity_floor) {
        Searcher searcher(*db_, floor);
        auto hits = searcher.search(question, embedding, 5);
        EXPECT_TRUE(hits) << (hits ? "" : hits.error().message);
        return hits ? hits.value() : std::vector<Hit>{};
    }

    // Gives the first column of the first row. A statement that cannot be prepared or yields no
    // row gives -1, which cannot be taken for a count of 0.
    std::int64_t count(const std::string& sql) {
        auto statement = db_->prepare(sql);
        return statement && statement.value().step() ? statement.value().integer(0) : -1;
    }

    // Each file holds words found in no other: "kettle" in the notes, "zircon" in the guide,
    // "quasar" on page 3 of the PDF. A search for one of them therefore tells which file is
    // indexed. The guide lies in a subfolder, so it is found only if the run descends.
    void write_sample() {
        test::write_file(docs_ / "notes.txt", "Shopping list: apples, pears and a new kettle.\n");
        test::write_file(docs_ / "guide" / "setup.md",
                         "# Guide\nWelcome.\n\n## Calibration\nTurn the zircon dial twice.\n");
        test::write_file(docs_ / "paper.pdf",
                         test::pdf_of_pages({{"On the history of the coastal lighthouse"},
                                             {"Fog signals and their keepers"},
                                             {"The quasar lamp of Pharos point"}}));
    }

    // The order of these members matters: docs_ is built from dir_, and db_, declared last, is
    // destroyed first, so the database closes before its directory object goes.
    TempDir dir_;
    fs::path docs_ = dir_.path() / "docs";
    std::optional<Database> db_;
};

TEST_F(Index, CountsTheFilesAndFindsATermOnItsPageAndSection) {
    write_sample();
    std::vector<Progress> reports;
    RunOptions options;
    options.report = [&](const Progress& p) { reports.push_back(p); };
    const Progress done = run(nullptr, options);
    EXPECT_EQ(done.files_total, 3u);
    EXPECT_EQ(done.files_done, 3u);
    // Without a PDF reader the PDF is listed as not read, and has no pages.
    EXPECT_EQ(done.files_failed, reads_pdf_text ? 0u : 1u);
    // A text or Markdown file counts as one page, so the sum is 3 + 1 + 1 = 5, or 2 where the PDF
    // is not read.
    EXPECT_EQ(done.pages, (reads_pdf_text ? 3u : 0u) + 1 + 1);
    // The first report must already know the total while no file is done, and at least three more
    // must follow it.
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports.front().files_done, 0u);
    EXPECT_EQ(reports.front().files_total, 3u);

    // "Which" is in none of the documents, so a hit also shows that a question need not match in
    // every word.
    const auto pdf = find("Which lamp is at Pharos? quasar");
    if (reads_pdf_text) {
        ASSERT_FALSE(pdf.empty());
        EXPECT_EQ(pdf[0].name, "paper.pdf");
        EXPECT_EQ(pdf[0].page, 3);
        EXPECT_NE(pdf[0].excerpt.find("quasar lamp"), std::string::npos);
    } else {
        EXPECT_TRUE(pdf.empty());
    }

    const auto md = find("zircon");
    ASSERT_EQ(md.size(), 1u);
    EXPECT_EQ(md[0].name, "setup.md");
    EXPECT_EQ(md[0].heading, "Calibration");
    // Page 0 stands for a document without pages; pages of a PDF count from 1.
    EXPECT_EQ(md[0].page, 0);
}

TEST_F(Index, RereadsOnlyAChangedFileAndDropsARemovedOne) {
    write_sample();
    run();
    // The new text has another length, so the change shows in the file's size even if both writes
    // were given the same date.
    test::write_file(docs_ / "notes.txt",
                     "Shopping list: a brass telescope, longer than before.\n");
    fs::remove(docs_ / "paper.pdf");
    const Progress again = run();
    // Only the notes are read: the guide is unchanged, and the removed PDF no longer counts
    // towards the total.
    EXPECT_EQ(again.files_read, 1u);
    EXPECT_EQ(again.files_total, 2u);
    EXPECT_TRUE(find("kettle").empty());
    EXPECT_EQ(find("telescope").size(), 1u);
    EXPECT_TRUE(find("quasar").empty());
    // The full-text index follows the chunks it mirrors, removals included.
    EXPECT_EQ(count("SELECT count(*) FROM chunks"), count("SELECT count(*) FROM chunks_text"));
    EXPECT_EQ(count("SELECT count(*) FROM files"), 2);
    EXPECT_EQ(run().files_read, 0u);
}

TEST_F(Index, RemovingAFolderForgetsItsFilesAndARebuildReadsEverything) {
    write_sample();
    run();
    // The value tells whether the folder was registered. Removing it a second time is no error,
    // but gives false.
    EXPECT_TRUE(remove_folder(*db_, docs_.string()).value());
    EXPECT_FALSE(remove_folder(*db_, docs_.string()).value());
    // The chunks must go with the folder at once, without another run.
    EXPECT_EQ(count("SELECT count(*) FROM chunks"), 0);
    EXPECT_TRUE(find("zircon").empty());

    ASSERT_TRUE(add_folder(*db_, docs_.string()));
    run();
    RunOptions rebuild;
    rebuild.rebuild = true;
    // The files have not changed since the run before, so only the rebuild option makes all three
    // be read.
    EXPECT_EQ(run(nullptr, rebuild).files_read, 3u);
}

TEST_F(Index, AStoppedRunLeavesEachFileWholeOrUntouchedAndTheNextCompletesIt) {
    for (int i = 0; i < 40; ++i) {
        test::write_file(docs_ / ("part" + std::to_string(i) + ".txt"),
                         "Part " + std::to_string(i) + " mentions the word saffron.\n");
    }
    int looked = 0;
    RunOptions stop_early;
    // The first 15 calls give false and the 16th gives true. Asked once before each file, this
    // ends the run with exactly 15 of the 40 files done.
    stop_early.stop = [&] { return ++looked > 15; };
    EXPECT_EQ(run(nullptr, stop_early).files_done, 15u);
    EXPECT_EQ(count("SELECT count(*) FROM files"), 15);
    // A file's row and its chunks must be stored together: a row without chunks would mean the
    // stop fell between them, and the next run could take that file for finished.
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE NOT EXISTS "
                    "(SELECT 1 FROM chunks WHERE chunks.file_id = files.id)"),
              0);
    const Progress rest = run();
    // 40 - 15 = 25: the files stored by the stopped run are not read again.
    EXPECT_EQ(rest.files_read, 25u);
    EXPECT_EQ(count("SELECT count(*) FROM files"), 40);
}

TEST_F(Index, BadInputIsListedWithItsReasonAndTheRestIsIndexed) {
    write_sample();
    test::write_file(docs_ / "fake.pdf", "not a pdf at all");
    // A sparse file has its full length without its content being written out, so the size limit
    // is tested without filling 200 MB of disk.
    test::make_sparse_file(docs_ / "huge.txt", 200ull * 1024 * 1024);
#ifdef _WIN32
    // Names are Unicode there: one beyond ASCII is shown as it is.
    const fs::path odd_name = path_from("r\xC3\xA9sum\xC3\xA9.txt");
    const std::string shown = "r\xC3\xA9sum\xC3\xA9.txt";
#else
    // The byte E9 alone is not valid UTF-8. In the name shown, each such byte becomes U+FFFD,
    // whose UTF-8 form is EF BF BD, while the file on disk keeps its own name.
    const fs::path odd_name = "r\xE9sum\xE9.txt";  // not UTF-8
    const std::string shown = "r\xEF\xBF\xBDsum\xEF\xBF\xBD.txt";
#endif
    ASSERT_TRUE(test::try_write_file(docs_ / odd_name, "Curriculum with the word obsidian.\n"));
    const Progress done = run();
    // Three sample files and three more make 6. The false PDF and the huge file fail everywhere;
    // the sample PDF joins them where PDFs are not read.
    const unsigned unread_pdfs = reads_pdf_text ? 0 : 1;
    EXPECT_EQ(done.files_total, 6u);
    EXPECT_EQ(done.files_failed, 2u + unread_pdfs);

    auto reasons =
        db_->prepare("SELECT name, error FROM files WHERE error IS NOT NULL ORDER BY name");
    std::vector<std::pair<std::string, std::string>> listed;
    while (reasons.value().step())
        listed.emplace_back(reasons.value().text(0), reasons.value().text(1));
    std::vector<std::pair<std::string, std::string>> expected = {
        {"fake.pdf", "is not a PDF (it does not begin as one)"},
        {"huge.txt", "is larger than 100 MB (200 MB), the most a document may be"}};
    // Appended last because the query sorts by name, and "paper.pdf" comes after "huge.txt".
    if (!reads_pdf_text) expected.emplace_back("paper.pdf", "is a PDF, and PDFs are not read on Windows yet");
    EXPECT_EQ(listed, expected);

    const auto hits = find("obsidian");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].name, shown);
    // By default dump() throws on a string that is not valid UTF-8, so a name passed on with its
    // raw bytes would fail here.
    EXPECT_TRUE(nlohmann::json(hits[0].name).dump().size() > 0);
    // The stored path is the file's own: the next run finds it unchanged and
    // reads only those it could not read.
    EXPECT_EQ(run().files_read, 2u + unread_pdfs);
}

// What made a file unreadable (its permissions, say) can go away without
// changing its size or date: the next run reads it again.
TEST_F(Index, AFileThatFailedIsReadAgainByTheNextRun) {
    write_sample();
    // Where PDFs are not read, this file would fail in every run and upset the counts of exactly
    // one failure and then none.
    if (!reads_pdf_text) fs::remove(docs_ / "paper.pdf");
    // A PDF that does not begin as one, else a text file of binary data.
    const std::string name = reads_pdf_text ? "report.pdf" : "report.txt";
    const fs::path file = docs_ / name;
    const std::string good = reads_pdf_text ? test::pdf_of_pages({{"The tourmaline ledger"}})
                                            : std::string("The tourmaline ledger.\n");
    // The bad content has the length of the good one, so mending the file later leaves its size as
    // it was.
    test::write_file(file, std::string(good.size(), reads_pdf_text ? 'x' : '\0'));
    const auto date = fs::last_write_time(file);
    ASSERT_EQ(run().files_failed, 1u);
    const Progress again = run();
    EXPECT_EQ(again.files_failed, 1u);
    // The one file read is the failed one; the sample files are unchanged and skipped.
    EXPECT_EQ(again.files_read, 1u);

    test::write_file(file, good);
    // With the old date put back and the size equal, only the recorded failure can make the next
    // run read this file.
    fs::last_write_time(file, date);
    const Progress mended = run();
    EXPECT_EQ(mended.files_failed, 0u);
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE error IS NOT NULL"), 0);
    ASSERT_EQ(find("tourmaline").size(), 1u);
    EXPECT_EQ(find("tourmaline")[0].name, name);
    // Files that were read stay as they are.
    EXPECT_EQ(run().files_read, 0u);
}

TEST_F(Index, NeverReadsHiddenFoldersOrFollowsLinksOutOfTheFolder) {
    write_sample();
    const fs::path outside = dir_.path() / "outside";
    // "marzipan" stands only in places a run must not reach, so a single hit would show that one
    // of them was read.
    test::write_file(outside / "private.txt", "The word marzipan is outside.\n");
    test::write_file(docs_ / ".git" / "notes.txt", "The word marzipan is hidden.\n");
    test::write_file(docs_ / ".hidden.txt", "The word marzipan is in a hidden file.\n");
    // Windows lets only some users make links (and Wine none): the hidden
    // files are still tested there.
    std::error_code no_links;
    fs::create_directory_symlink(outside, docs_ / "linked-folder", no_links);
    // Tried only if the first link could be made, so an error from that one is not overwritten.
    if (!no_links) fs::create_symlink(outside / "private.txt", docs_ / "linked.txt", no_links);
#ifndef _WIN32
    ASSERT_FALSE(no_links) << no_links.message();
#endif
    const Progress done = run();
    // Only the three sample files count: hidden and linked ones are left out of the total, not
    // listed as failed.
    EXPECT_EQ(done.files_total, 3u);
    EXPECT_TRUE(find("marzipan").empty());
}

TEST_F(Index, TenThousandFilesAreAllCountedAndSearchable) {
    for (int i = 0; i < 10000; ++i) {
        test::write_file(
            docs_ / ("d" + std::to_string(i / 1000)) / ("n" + std::to_string(i) + ".txt"),
            "the note " + std::to_string(i) + " token" + std::to_string(i) + (i % 2 ? " odd" : "") +
                "\n");
    }
    const Progress done = run();
    EXPECT_EQ(done.files_total, 10000u);
    EXPECT_EQ(done.files_done, 10000u);
    // at(0) throws when nothing was found, so an empty result fails the test instead of reading
    // past the end.
    EXPECT_EQ(find("token9876").at(0).name, "n9876.txt");
    // In an index this large, words in most chunks are left out of the
    // full-text query, unless nothing else is asked.
    EXPECT_EQ(find("the note of token4321").at(0).name, "n4321.txt");
    // "the" and "note" are in all 10000 files and "odd" in 5000, so this question has no rare word
    // to go by. Five hits is the most find() asks for.
    EXPECT_EQ(find("the note odd").size(), 5u);
}

TEST_F(Index, VectorsFindWhatFullTextMissesAndBothRankingsAreFused) {
    if (!reads_pdf_text) GTEST_SKIP() << "the lighthouse pages are a PDF, which this build does not read";
    write_sample();
    WordEmbedder embedder;
    const Progress done = run(&embedder);
    // Vectors are counted by chunk, not by file, and a file may have several chunks.
    EXPECT_EQ(done.embedded, static_cast<std::uint64_t>(count("SELECT count(*) FROM chunks")));
    EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE embedding IS NULL"), 0);

    // "beacon" is in no document: only the vectors link it to lighthouses.
    EXPECT_TRUE(find("beacon").empty());
    // Page 1 has six different words, "the" twice, so its vector has length sqrt(4 + 5) = 3 if no
    // slots are shared. The question has length 1 and shares one word, giving a cosine of 1/3,
    // above the floor of 0.2.
    const auto by_meaning = find("beacon", embedder.vector_of("beacon"), word_floor);
    ASSERT_FALSE(by_meaning.empty());
    EXPECT_EQ(by_meaning[0].page, 1);
    // Full text and vectors agreeing beat either alone.
    const auto both = find("zircon dial", embedder.vector_of("zircon dial"), word_floor);
    EXPECT_EQ(both.at(0).heading, "Calibration");
    EXPECT_GT(both[0].score, find("zircon dial").at(0).score);
    // A vector of another size than the index's is not used.
    EXPECT_EQ(find("zircon", std::vector<float>(7, 1.0f)).at(0).heading, "Calibration");
}

// Vectors that carry nothing must leave every question as full text alone
// ranks it, and a question that matches no word must find nothing.
TEST_F(Index, RandomVectorsRankAsFullTextAloneAndAGreetingFindsNothing) {
    // The fixed seed makes the same files and questions each time, so a failure can be repeated.
    std::mt19937 random(400);
    const std::vector<std::string> syllables = {"ka", "lo", "mi", "ten", "ro", "sul", "va", "dri",
                                                "po", "nex", "fa", "gor", "ly", "spe", "tu", "qua"};
    // Joins 2 to 4 syllables. No such join spells a word of the greeting asked below, so full text
    // cannot match it by chance.
    auto word = [&] {
        std::string w;
        for (int i = 0, n = 2 + static_cast<int>(random() % 3); i < n; ++i)
            w += syllables[random() % syllables.size()];
        return w;
    };
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 3000; ++i) vocabulary.push_back(word());
    auto prose = [&](int words) {
        std::string out;
        for (int i = 0; i < words; ++i) out += vocabulary[random() % vocabulary.size()] + " ";
        return out;
    };
    for (int i = 0; i < 400; ++i) {
        std::string text = prose(120);
        // True for i = 7, 47, up to 367: ten files, more than the five hits a search returns.
        if (i % 40 == 7) text += "The zebra migration crosses the river. " + prose(20);
        test::write_file(docs_ / ("f" + std::to_string(i) + ".txt"), text + "\n");
    }
    RandomEmbedder embedder;
    // One vector for each of the 400 files also shows that each text fits in a single chunk.
    ASSERT_EQ(run(&embedder).embedded, 400u);

    std::vector<std::string> questions = {"zebra migration", "where do zebras migrate? zebra"};
    // At least 400 * 120 = 48000 words are drawn from 3000 entries, about 16 uses of each, so
    // these questions can be expected to match some file.
    for (int i = 0; i < 30; ++i) questions.push_back(vocabulary[random() % vocabulary.size()] + " " + prose(2));
    for (const auto& question : questions) {
        const auto alone = find(question);
        const auto fused = find(question, embedder.vector());
        ASSERT_FALSE(alone.empty()) << question;
        // Sizes are compared first, so a chunk brought in by a random vector is caught and the
        // loop below stays within both lists.
        ASSERT_EQ(fused.size(), alone.size()) << question;
        for (std::size_t i = 0; i < alone.size(); ++i)
            EXPECT_EQ(fused[i].chunk, alone[i].chunk) << question << ", place " << i;
    }
    // All five places must go to files with the zebra sentence, down to the last at index 4.
    EXPECT_NE(find("zebra migration", embedder.vector()).at(4).text.find("zebra"), std::string::npos);
    EXPECT_TRUE(find("hello, how are you today", embedder.vector()).empty());

    // A vector near enough still finds a chunk whose words the question lacks.
    auto stored = db_->prepare("SELECT id, embedding FROM chunks WHERE id = (SELECT max(id) FROM chunks)");
    ASSERT_TRUE(stored && stored.value().step());
    const std::int64_t id = stored.value().integer(0);
    const auto [data, size] = stored.value().blob(1);
    // The blob's size is in bytes, so it is divided by the size of a float; memcpy then fills the
    // vector whatever the alignment of the blob.
    std::vector<float> close_by(size / sizeof(float));
    std::memcpy(close_by.data(), data, size);
    // The question's vector equals the stored one, a cosine of 1, while the other chunks' random
    // vectors lie near 0. Hence exactly one hit, although no word matches.
    const auto by_meaning = find("hello", close_by);
    ASSERT_EQ(by_meaning.size(), 1u);
    EXPECT_EQ(by_meaning[0].chunk, id);
}

TEST_F(Index, ASearcherKeptAcrossRunsFindsChunksAddedAndNotThoseRemoved) {
    if (!reads_pdf_text) GTEST_SKIP() << "the lighthouse pages are a PDF, which this build does not read";
    write_sample();
    WordEmbedder embedder;
    run(&embedder);
    // Made once and used after every later run, so it has to notice changes to the index by
    // itself.
    Searcher searcher(*db_, word_floor);
    // "beacon" is in no document: only vectors find it.
    const auto by_vector = [&] {
        auto hits = searcher.search("beacon", embedder.vector_of("beacon"), 1);
        return hits && !hits.value().empty() ? hits.value()[0].name : std::string("none");
    };
    EXPECT_EQ(by_vector(), "paper.pdf");

    fs::remove(docs_ / "paper.pdf");
    test::write_file(docs_ / "notes.txt", "A lighthouse stands at the end of the list.\n");
    run(&embedder);
    EXPECT_EQ(by_vector(), "notes.txt");
    // The new model name has every vector replaced by an equal one. The searcher must still find
    // the chunk after that exchange.
    embedder.model_ = "other";
    run(&embedder);
    EXPECT_EQ(by_vector(), "notes.txt");
    fs::remove(docs_ / "notes.txt");
    run(&embedder);
    // The guide may still come up, since its words can share a slot with "lighthouse"; only the
    // removed file is ruled out.
    EXPECT_NE(by_vector(), "notes.txt");
}

// The searcher keeps every vector between searches and reads only what
// changed: after each of many random changes to the folder it must rank
// exactly as a searcher that reads the whole index afresh.
TEST_F(Index, AKeptSearcherRanksAsOneThatReadsTheIndexAfresh) {
    WordEmbedder embedder;
    std::mt19937 random(20261218);
    const std::vector<std::string> words = {"harbour", "lamp", "fog", "keeper", "rope", "tide",
                                            "signal", "beacon", "stone", "gull", "storm", "chart"};
    auto text = [&](int count) {
        std::string out;
        // Every ninth word ends a sentence and a line, so long texts have places to be divided.
        for (int i = 0; i < count; ++i) out += words[random() % words.size()] + (i % 9 == 8 ? ".\n" : " ");
        return out;
    };
    // Made before the first run, so it starts from an empty index and must take in everything
    // through later changes.
    Searcher kept(*db_, word_floor);
    for (int step = 0; step < 30; ++step) {
        // Change, add or remove a few of twelve files, some long enough for
        // several chunks.
        for (int change = 0; change < 3; ++change) {
            const fs::path file = docs_ / ("file" + std::to_string(random() % 12) + ".txt");
            // About one change in four removes a file. Removing one that does not exist is no
            // error, so no record of existing files is needed.
            if (random() % 4 == 0) {
                fs::remove(file);
            } else {
                test::write_file(file, text(20 + static_cast<int>(random() % 600)));
            }
        }
        run(&embedder);
        // Made after the run, so it has nothing from earlier steps and serves as the reference for
        // the kept one.
        Searcher fresh(*db_, word_floor);
        for (int query = 0; query < 4; ++query) {
            const std::string question = text(1 + static_cast<int>(random() % 3));
            const auto vector = embedder.vector_of(question);
            auto a = kept.search(question, vector, 8);
            auto b = fresh.search(question, vector, 8);
            ASSERT_TRUE(a && b) << "step " << step;
            // Must stop the test on a difference: the loop below uses the length of one list to
            // index both.
            ASSERT_EQ(a.value().size(), b.value().size()) << "step " << step << ": " << question;
            for (std::size_t i = 0; i < a.value().size(); ++i) {
                EXPECT_EQ(a.value()[i].chunk, b.value()[i].chunk) << "step " << step << ": " << question;
                // Equal order could hide slightly wrong scores, so these are compared too, within
                // the four units in the last place that this check allows.
                EXPECT_DOUBLE_EQ(a.value()[i].score, b.value()[i].score) << "step " << step;
            }
        }
    }
}

TEST_F(Index, AnEmbedderAwayLeavesFullTextAndAnotherModelReplacesEveryVector) {
    write_sample();
    WordEmbedder embedder;
    embedder.away = true;
    const Progress away = run(&embedder);
    // The run itself still succeeds: the embedder's failure is passed on in the progress, and the
    // texts are indexed without vectors.
    EXPECT_EQ(away.embedder_error, "the embedding server does not answer");
    EXPECT_EQ(find("zircon").size(), 1u);
    EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE embedding IS NOT NULL"), 0);

    embedder.away = false;
    // No file has changed, so this run must find the chunks that lack a vector by themselves. The
    // run after it finds none left.
    EXPECT_GT(run(&embedder).embedded, 0u);
    EXPECT_EQ(run(&embedder).embedded, 0u);
    embedder.model_ = "other";
    EXPECT_EQ(run(&embedder).embedded,
              static_cast<std::uint64_t>(count("SELECT count(*) FROM chunks")));
}

// The window opens the index for the first time while a run may be writing:
// opening must not wait for the run, nor be refused as "in use".
TEST_F(Index, AnIndexIsOpenedAndReadWhileARunHoldsItsWriteLock) {
    write_sample();
    run();
    Transaction holding(*db_);
    ASSERT_TRUE(holding.begin());
    // This change stays uncommitted while the second connection opens the index and searches it.
    ASSERT_TRUE(add_folder(*db_, "/being/added"));
    auto other = Database::open((dir_.path() / "index.sqlite3").string(), 50);
    ASSERT_TRUE(other) << other.error().message;
    Searcher searcher(other.value());
    const auto hits = searcher.search("zircon", {}, 5);
    ASSERT_TRUE(hits) << hits.error().message;
    // The hit comes from the run committed before the transaction began.
    EXPECT_EQ(hits.value().size(), 1u);
}

TEST_F(Index, ASecondWriterIsToldTheIndexIsInUse) {
    write_sample();
    auto other = Database::open((dir_.path() / "index.sqlite3").string(), 50);
    ASSERT_TRUE(other);
    Transaction holding(*db_);
    // Nothing is written in this transaction: beginning it must be enough to keep a second writer
    // out.
    ASSERT_TRUE(holding.begin());
    const auto refused = add_folder(other.value(), "/elsewhere");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "the document index is in use by another program (adding the folder waited too "
              "long); try again when indexing has finished");
    // Reading goes on meanwhile.
    Searcher searcher(other.value());
    // Only success matters here; no document holds the word.
    EXPECT_TRUE(searcher.search("anything", {}, 5));
}

// A damaged index is kept beside the new one under the UTC time it was set
// aside, with its journal; one set aside after it never replaces it.
TEST(DamagedIndex, IsKeptBesideUnderItsTimeWithItsJournal) {
    TempDir dir;
    const fs::path file = dir.path() / "index.sqlite3";
    // The fields run from year to second with fixed widths, so comparing two stamps as strings
    // compares their times.
    const auto stamp_now = [] {
        const std::time_t now = std::time(nullptr);
        char text[32];
        std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", std::gmtime(&now));
        return std::string(text);
    };
    std::vector<std::string> kept_names;
    // Both rounds can fall within one second and so get the same stamp; the optional number in the
    // pattern below is what can then tell the names apart.
    for (const char* content : {"first damaged", "second damaged"}) {
        test::write_file(file, content);
        // SQLite names its write-ahead log after the database file, with "-wal" added. The log
        // must be renamed along with the database to remain its journal.
        test::write_file(dir.path() / "index.sqlite3-wal", std::string(content) + " journal");
        const std::string before = stamp_now();
        const auto kept = set_aside(path_text(file));
        const std::string after = stamp_now();
        ASSERT_TRUE(kept) << kept.error().message;
        // The match results point into this string, so it has to be a variable that outlives their
        // use.
        const std::string name = path_text(path_from(kept.value()).filename());
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(
            name, parts, std::regex(R"(index\.damaged-(\d{8}-\d{6})(-\d+)?\.sqlite3)")))
            << name;
        EXPECT_GE(parts[1].str(), before);
        EXPECT_LE(parts[1].str(), after);
        // The original path must be free again, so that a new index can be created there.
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(test::read_file(path_from(kept.value())), content);
        EXPECT_EQ(test::read_file(path_from(kept.value() + "-wal")), std::string(content) + " journal");
        kept_names.push_back(name);
    }
    EXPECT_NE(kept_names[0], kept_names[1]);
}

}  // namespace
}  // namespace orvane::documents
