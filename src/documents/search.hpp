#pragma once

// Retrieval: a question matched by full text (FTS5's BM25) and, when it comes
// with its embedding, by vectors; the two rankings fused by reciprocal rank,
// so that a chunk either finds well comes first and neither depends on the
// other.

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

class Searcher {
public:
    explicit Searcher(Database& db) : db_(db) {}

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
