#pragma once

// Retrieval: a question matched by full text (FTS5's BM25) and, when it comes
// with its embedding, by vectors; the two rankings fused by reciprocal rank,
// so that a chunk either finds well comes first and neither depends on the
// other. A vector takes part only when it is near enough to the question's to
// mean something: a nearest chunk is not yet a relevant one.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "documents/database.hpp"

namespace orvane::documents {

struct Hit {
    std::int64_t chunk = 0;
    std::string path;     // as stored: the file's own bytes
    std::string name;     // UTF-8
    int page = 0;         // 0: no pages
    std::string heading;  // a Markdown section's, else empty
    std::string text;     // the whole chunk, for the model
    std::string excerpt;  // a short stretch of it, for the user
    double score = 0;     // fused: higher is better
};

// The least cosine similarity at which a chunk's vector counts as a match
// for the question's, for the catalog's embedder (nomic-embed-text-v1.5,
// queries and documents with its task prefixes).
//
// It could not be measured here: the model cannot be downloaded on the
// machines this was written on. What it rests on instead:
// - The model's published similarities (candle's nomic-bert example, v1.5,
//   768 dimensions, sentences without the task prefixes): paraphrases 0.97,
//   sentences on one subject 0.74, on neighbouring subjects 0.58, unrelated
//   sentences 0.48 and 0.50. How far the prefixes move these is not known
//   here; measuring a query/passage set on the model would settle it. Like most
//   contrastively trained embedders its vectors share a common direction, so
//   unrelated texts sit near 0.5, not near 0; a floor at 0.5 lets in a chunk
//   only when it is nearer to the question than those unrelated pairs were.
// - Vectors that carry nothing (random directions, the limit of a question
//   unrelated to every chunk) are near 0: in 768 dimensions their cosine has
//   a standard deviation of 1/sqrt(768) = 0.036, so the nearest of 100,000
//   chunks is at about 4.8 of those, 0.17: far below the floor, which the
//   tests check with random vectors.
// A relevant chunk that falls below it is still found by its words.
inline constexpr double catalog_similarity_floor = 0.5;

class Searcher {
public:
    // `similarity_floor`: the embedder's own; another embedder's vectors
    // (the tests') have another scale.
    explicit Searcher(Database& db, double similarity_floor = catalog_similarity_floor)
        : db_(db), similarity_floor_(similarity_floor) {}

    // The best `limit` chunks for the question. An empty `embedding`, or one
    // whose size is not the index's, searches by full text alone.
    Result<std::vector<Hit>> search(std::string_view question, const std::vector<float>& embedding,
                                    std::size_t limit);

    // How many chunks of each ranking take part in the fusion.
    static constexpr std::size_t candidates = 50;
    // From this many chunks on, words in a fifth of them or more are left out
    // of the full-text query.
    static constexpr std::int64_t pruned_from = 1000;

private:
    Result<Unit> load_vectors();
    Result<Unit> load_all_vectors(std::pair<std::int64_t, std::int64_t> version);
    std::string selective_words(std::string_view question);
    std::vector<std::int64_t> by_vector(const std::vector<float>& embedding) const;

    Database& db_;
    double similarity_floor_;
    // Every chunk's vector, held between searches and brought up to date
    // once the index has changed. A row whose chunk is gone has id 0.
    std::pair<std::int64_t, std::int64_t> loaded_ = {-2, -2};
    std::string model_;
    std::size_t dimensions_ = 0;
    std::vector<std::int64_t> ids_;
    std::vector<float> vectors_;
    std::unordered_map<std::int64_t, std::size_t> rows_;
    std::size_t dead_ = 0;
};

// An FTS5 query for the words of a question: each a quoted term, any of them
// matching; nothing the user typed is read as query syntax.
std::string full_text_query(std::string_view question);

// A short stretch of a chunk for the user to recognise: whitespace folded,
// cut at a word near `limit` bytes.
std::string excerpt_of(std::string_view text, std::size_t limit = 320);

}  // namespace orvane::documents
