// Indexing throughput (pages a second, by full text alone and with the
// embedder on the port given) and the cost of one search at 1,000 and 100,000
// chunks, by full text alone and fused with vectors of the tiny embedder's
// size (64) and of the catalog model's (768). Prints figures only.
//
//   documents_bench [EMBED_PORT EMBED_MODEL]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "documents/pdf_fixture.hpp"
#include "documents/database.hpp"
#include "documents/indexer.hpp"
#include "documents/search.hpp"
#include "embedder.hpp"

namespace fs = std::filesystem;
using namespace orvane::documents;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Builds a made-up word from a random rank. Low ranks come up again and again and high ones
// rarely, so the full-text index meets both very long and very short match lists.
std::string word(std::mt19937& random) {
    // Zipf-like: a few words are everywhere, most are rare.
    std::uniform_real_distribution<double> u(0, 1);
    // Raising 20000 to a uniform power spreads the ranks evenly over their logarithm: u = 0.5
    // gives 141, so about half of all words come from the lowest 141 ranks. The rank is at least
    // 1.
    const int rank = static_cast<int>(std::pow(20000.0, u(random)));
    std::string w = "w";
    // Writes the rank in base 26, lowest digit first: 141 is 5 * 26 + 11, which gives "wlf".
    // Different ranks give different words.
    for (int n = rank; n > 0; n /= 26) w += static_cast<char>('a' + n % 26);
    return w;
}

// Every twelfth word ends a sentence, so a 12-word line of a PDF is one sentence and a 180-word
// chunk is fifteen.
std::string sentence_text(std::mt19937& random, int words) {
    std::string text;
    for (int i = 0; i < words; ++i) {
        text += word(random);
        text += (i % 12 == 11) ? ". " : " ";
    }
    return text;
}

// 10 PDFs of 20 pages (45 lines of 12 words a page) and 40 text files of
// 15 kB (5 pages each by the index's count).
void write_corpus(const fs::path& folder) {
    // A fixed seed makes each run index the same text, so that figures from two runs can be
    // compared.
    std::mt19937 random(7);
    fs::create_directories(folder);
    for (int f = 0; f < 10; ++f) {
        std::vector<std::vector<std::string>> pages(20);
        for (auto& page : pages) {
            for (int line = 0; line < 45; ++line) page.push_back(sentence_text(random, 12));
        }
        // The stream is a temporary: it is closed at the end of the statement, so the file is
        // complete before the indexer opens it.
        std::ofstream(folder / ("paper" + std::to_string(f) + ".pdf"), std::ios::binary)
            << orvane::test::pdf_of_pages(pages);
    }
    for (int f = 0; f < 40; ++f) {
        // Whole paragraphs of 60 words are added until the size is reached, so each file ends a
        // little above 15,000 bytes.
        std::string text;
        while (text.size() < 15000) text += sentence_text(random, 60) + "\n\n";
        std::ofstream(folder / ("notes" + std::to_string(f) + ".txt"), std::ios::binary) << text;
    }
}

// Times one indexing run over the corpus. A null embedder means full text alone.
void index_run(const fs::path& work, const fs::path& corpus, const char* label,
               Embedder* embedder) {
    // Each label gets its own database, so the second run starts from an empty index and repeats
    // all the work of the first.
    const fs::path file = work / (std::string(label) + ".sqlite3");
    auto db = Database::open(file.string(), 1000);
    if (!db || !add_folder(db.value(), corpus.string())) {
        std::fprintf(stderr, "cannot make an index\n");
        std::exit(1);
    }
    // The clock starts once the database is open and the folder added, and stops before anything
    // is printed, so only index_folders is measured.
    const auto start = Clock::now();
    auto done = index_folders(db.value(), embedder);
    const double took = seconds_since(start);
    if (!done) {
        std::fprintf(stderr, "indexing failed: %s\n", done.error().message.c_str());
        std::exit(1);
    }
    // The corpus should count as 400 pages, 10 * 20 from the PDFs and 40 * 5 from the text files;
    // a run of 8 s would then print 50.0 pages/s.
    const auto& p = done.value();
    std::printf(
        "indexing, %-26s %4llu pages, %5llu chunks (%llu embedded) in %6.2f s: %7.1f pages/s\n",
        label, static_cast<unsigned long long>(p.pages), static_cast<unsigned long long>(p.chunks),
        static_cast<unsigned long long>(p.embedded), took, double(p.pages) / took);
    // A run can succeed and still carry an embedder message, so it is printed beneath the figure
    // and does not end the benchmark.
    if (!p.embedder_error.empty()) std::printf("  (embedder: %s)\n", p.embedder_error.c_str());
}

// Independent normal components point in every direction alike, so the vectors form no clusters.
// They are not scaled to unit length.
std::vector<float> random_vector(std::mt19937& random, std::size_t dimensions) {
    std::normal_distribution<float> n(0, 1);
    std::vector<float> v(dimensions);
    for (auto& x : v) x = n(random);
    return v;
}

// Fills a new database, then times the first search, 60 questions by full text, 60 with vectors,
// and 10 that each follow a change. All of them draw from one seeded generator, so moving a step
// changes the data of those after it.
void search_latency(const fs::path& work, std::size_t chunks, std::size_t dimensions) {
    const fs::path file =
        work / ("search-" + std::to_string(chunks) + "-" + std::to_string(dimensions) + ".sqlite3");
    auto opened = Database::open(file.string(), 1000);
    auto& db = opened.value();
    std::mt19937 random(11);
    {
        // One transaction around all the inserts spares SQLite a commit for each chunk. The block
        // ends it, and the prepared insert with it, before the searches begin.
        Transaction transaction(db);
        (void)transaction.begin();
        (void)db.exec(
            "INSERT INTO folders(id, path, added) VALUES (1, '/bench', 0);"
            "INSERT INTO files(id, folder_id, path, name, size, modified) VALUES (1, 1, "
            "'/bench/a', 'a', 0, 0)");
        auto insert = db.prepare(
            "INSERT INTO chunks(file_id, start, end, text, embedding) VALUES (1, 0, 0, ?, ?)");
        for (std::size_t i = 0; i < chunks; ++i) {
            // The packed vector has a name so that its bytes stay alive until the insert has run.
            const std::string blob = pack_vector(random_vector(random, dimensions));
            insert.value()
                .bind(1, sentence_text(random, 180))
                .bind_blob(2, blob.data(), blob.size());
            (void)insert.value().run(db, "bench");
        }
        (void)transaction.commit();
    }
    Searcher searcher(db);
    // This search must come before the others: it bears the cost of reading the vectors, which
    // would otherwise distort the samples below.
    const auto first_start = Clock::now();
    (void)searcher.search("warm", random_vector(random, dimensions), 5);
    const double first_ms = seconds_since(first_start) * 1000;

    // Runs 60 questions and returns the median and the 95th percentile in milliseconds.
    const auto measure = [&](bool vectors) {
        std::vector<double> samples;
        for (int q = 0; q < 60; ++q) {
            // The question and its vector are made before the clock starts, so their cost stays
            // out of the sample.
            const std::string question =
                word(random) + " " + word(random) + " " + word(random) + " " + word(random);
            // An empty vector asks the searcher for full text alone.
            const auto embedding =
                vectors ? random_vector(random, dimensions) : std::vector<float>{};
            const auto start = Clock::now();
            auto hits = searcher.search(question, embedding, 5);
            samples.push_back(seconds_since(start) * 1000);
            if (!hits) std::exit(1);
        }
        std::sort(samples.begin(), samples.end());
        // With 60 sorted samples these are indexes 30 and 57, so two samples lie above the second
        // figure.
        return std::pair{samples[samples.size() / 2], samples[samples.size() * 95 / 100]};
    };
    const auto text = measure(false);
    const auto fused = measure(true);

    // As while an indexing run goes on: a file of a few chunks replaced
    // between two questions.
    std::vector<double> after_change;
    // Each round removes four chunks and adds four, so the index keeps its size and only the
    // change itself can add to the cost.
    for (int round = 0; round < 10; ++round) {
        (void)db.exec("DELETE FROM chunks WHERE id IN (SELECT id FROM chunks ORDER BY id LIMIT 4)");
        auto insert = db.prepare(
            "INSERT INTO chunks(file_id, start, end, text, embedding) VALUES (1, 0, 0, ?, ?)");
        for (int i = 0; i < 4; ++i) {
            const std::string blob = pack_vector(random_vector(random, dimensions));
            insert.value()
                .bind(1, sentence_text(random, 180))
                .bind_blob(2, blob.data(), blob.size());
            (void)insert.value().run(db, "bench");
        }
        // Started after the inserts, so the time to write the chunks is not counted, only the
        // search that has to notice them.
        const auto start = Clock::now();
        (void)searcher.search(word(random) + " " + word(random), random_vector(random, dimensions),
                              5);
        after_change.push_back(seconds_since(start) * 1000);
    }
    std::sort(after_change.begin(), after_change.end());
    std::printf(
        "search, %6zu chunks, %3zu-dim vectors: full text %6.2f ms (p95 %6.2f), fused %6.2f ms "
        "(p95 %6.2f); first search, reading every vector, %7.1f ms; fused, just after a file "
        "changed, %6.2f ms\n",
        chunks, dimensions, text.first, text.second, fused.first, fused.second, first_ms,
        after_change[after_change.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering shows each figure as soon as it is ready, even when the output goes to a pipe
    // or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The process id keeps two benchmarks running at once out of each other's folder.
    const fs::path work =
        fs::temp_directory_path() / ("orvane-documents-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    const fs::path corpus = work / "corpus";
    write_corpus(corpus);

    index_run(work, corpus, "full text alone:", nullptr);
    // The embedder run needs both arguments; with any other number of them it is left out. The
    // command line gives the port first, while http_embedder takes the model first.
    if (argc == 3) {
        auto embedder = orvane::engine::http_embedder(argv[2], std::atoi(argv[1]), "");
        index_run(work, corpus, "with the tiny embedder:", embedder.get());
    }
    // Four runs, each with its own database, since the file name holds both numbers.
    for (const std::size_t chunks : {std::size_t(1000), std::size_t(100000)}) {
        for (const std::size_t dimensions : {std::size_t(64), std::size_t(768)}) {
            search_latency(work, chunks, dimensions);
        }
    }
    // With an error code, remove_all reports a failure there and does not throw, so leftover files
    // cannot spoil a finished run.
    std::error_code ignored;
    fs::remove_all(work, ignored);
}
