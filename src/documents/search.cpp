#include "documents/search.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "base/text.hpp"

namespace orvane::documents {
namespace {

// The constant of reciprocal rank fusion: large enough that the first few
// places of one ranking do not drown the other.
constexpr double fusion_k = 60.0;

bool word_byte(unsigned char c) { return c >= 0x80 || std::isalnum(c); }

std::vector<std::string> words_of(std::string_view question) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < question.size()) {
        while (at < question.size() && !word_byte(static_cast<unsigned char>(question[at]))) ++at;
        std::size_t end = at;
        while (end < question.size() && word_byte(static_cast<unsigned char>(question[end]))) ++end;
        if (end > at) words.emplace_back(question.substr(at, end - at));
        at = end;
    }
    return words;
}

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f'; }

}  // namespace

std::string full_text_query(std::string_view question) {
    std::string query;
    for (const std::string& word : words_of(to_utf8_lossy(question))) {
        if (!query.empty()) query += " OR ";
        // Words hold no quote (they are letters and digits), so this is one
        // plain term whatever it says: NOT, NEAR, a column name.
        query += '"' + word + '"';
    }
    return query;
}

std::string excerpt_of(std::string_view text, std::size_t limit) {
    std::string folded;
    folded.reserve(std::min(text.size(), limit + 64));
    for (const char c : text) {
        if (is_space(c)) {
            if (!folded.empty() && folded.back() != ' ') folded.push_back(' ');
        } else {
            folded.push_back(c);
        }
        if (folded.size() > limit + 32) break;
    }
    while (!folded.empty() && folded.back() == ' ') folded.pop_back();
    if (folded.size() <= limit) return folded;
    std::size_t cut = folded.rfind(' ', limit);
    if (cut == std::string::npos || cut < limit / 2) {
        cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(folded[cut]) & 0xc0) == 0x80) --cut;
    }
    folded.resize(cut);
    return folded + "…";
}

std::string Searcher::selective_words(std::string_view question) {
    const auto words = words_of(to_utf8_lossy(question));
    if (words.size() <= 1) return std::string(question);
    auto total = db_.prepare("SELECT count(*) FROM chunks");
    auto df = db_.prepare("SELECT doc FROM chunks_terms WHERE term = ?");
    if (!total || !df || !total.value().step()) return std::string(question);
    const std::int64_t chunks = total.value().integer(0);
    // A small index is searched whole in no time.
    if (chunks < pruned_from) return std::string(question);
    // Words in most chunks ("the", "what") add next to nothing to a ranking
    // but cost a pass over most of the index: they are left out, unless
    // every word found is such a one, when the rarest of them stays.
    std::string kept;
    std::int64_t rarest = 0;
    std::string rarest_word;
    for (const auto& word : words) {
        // The index's tokenizer folds case; its terms are lower case.
        df.value().bind(1, ascii_lower(word));
        const std::int64_t docs = df.value().step() ? df.value().integer(0) : 0;
        df.value().reset();
        if (docs > 0 && (rarest == 0 || docs < rarest)) {
            rarest = docs;
            rarest_word = word;
        }
        if (docs * 5 <= chunks) kept += word + " ";
    }
    return kept.empty() ? rarest_word : kept;
}

namespace {

std::vector<float> unpack_vector(const void* data, std::size_t size) {
    const std::size_t count = size / sizeof(float);
    std::vector<float> out(count);
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t bits =
            std::uint32_t(bytes[4 * i]) | std::uint32_t(bytes[4 * i + 1]) << 8 |
            std::uint32_t(bytes[4 * i + 2]) << 16 | std::uint32_t(bytes[4 * i + 3]) << 24;
        std::memcpy(&out[i], &bits, sizeof(float));
    }
    return out;
}

}  // namespace

// Reads every vector at once: at start, or after the model changed.
Result<Unit> Searcher::load_all_vectors(std::pair<std::int64_t, std::int64_t> version) {
    auto statement = db_.prepare("SELECT id, embedding FROM chunks WHERE embedding IS NOT NULL");
    if (!statement) return statement.error();
    while (statement.value().step()) {
        const auto [data, size] = statement.value().blob(1);
        const auto vector = unpack_vector(data, size);
        if (dimensions_ == 0) dimensions_ = vector.size();
        if (vector.empty() || vector.size() != dimensions_) continue;
        const std::int64_t id = statement.value().integer(0);
        rows_[id] = ids_.size();
        ids_.push_back(id);
        vectors_.insert(vectors_.end(), vector.begin(), vector.end());
    }
    if (statement.value().failed()) return db_.error("reading vectors");
    loaded_ = version;
    return success();
}

// Chunk ids are never reused and a chunk's vector changes only with the
// model, so after a change only the vectors of chunks new since the last
// look are read: an indexing run that commits file after file costs each
// search a read of the ids, not of every vector.
Result<Unit> Searcher::load_vectors() {
    const auto version = db_.version();
    if (version == loaded_) return success();
    const std::string model = db_.meta("embedding_model").value_or("");
    if (model != model_) {
        model_ = model;
        ids_.clear();
        rows_.clear();
        vectors_.clear();
        dimensions_ = 0;
        dead_ = 0;
    }
    if (ids_.empty()) return load_all_vectors(version);
    auto present = db_.prepare("SELECT id FROM chunks WHERE embedding IS NOT NULL");
    if (!present) return present.error();
    std::unordered_set<std::int64_t> now;
    std::vector<std::int64_t> fresh;
    while (present.value().step()) {
        const std::int64_t id = present.value().integer(0);
        now.insert(id);
        if (!rows_.count(id)) fresh.push_back(id);
    }
    if (present.value().failed()) return db_.error("reading vectors");
    for (auto it = rows_.begin(); it != rows_.end();) {
        if (now.count(it->first)) {
            ++it;
            continue;
        }
        ids_[it->second] = 0;
        ++dead_;
        it = rows_.erase(it);
    }
    auto one = db_.prepare("SELECT embedding FROM chunks WHERE id = ?");
    if (!one) return one.error();
    for (const std::int64_t id : fresh) {
        one.value().bind(1, id);
        if (one.value().step()) {
            const auto [data, size] = one.value().blob(0);
            const auto vector = unpack_vector(data, size);
            if (dimensions_ == 0) dimensions_ = vector.size();
            if (!vector.empty() && vector.size() == dimensions_) {
                rows_[id] = ids_.size();
                ids_.push_back(id);
                vectors_.insert(vectors_.end(), vector.begin(), vector.end());
            }
        }
        one.value().reset();
    }
    // Rows of removed chunks are dropped once they are half of all.
    if (dead_ > 0 && dead_ * 2 >= ids_.size()) {
        std::vector<std::int64_t> ids;
        std::vector<float> vectors;
        rows_.clear();
        for (std::size_t row = 0; row < ids_.size(); ++row) {
            if (ids_[row] == 0) continue;
            rows_[ids_[row]] = ids.size();
            ids.push_back(ids_[row]);
            const auto* v = vectors_.data() + row * dimensions_;
            vectors.insert(vectors.end(), v, v + dimensions_);
        }
        ids_ = std::move(ids);
        vectors_ = std::move(vectors);
        dead_ = 0;
    }
    if (ids_.empty()) dimensions_ = 0;
    loaded_ = version;
    return success();
}

std::vector<std::int64_t> Searcher::by_vector(const std::vector<float>& embedding) const {
    std::vector<std::pair<float, std::int64_t>> scored;
    scored.reserve(ids_.size());
    const float* query = embedding.data();
    for (std::size_t row = 0; row < ids_.size(); ++row) {
        if (ids_[row] == 0) continue;
        const float* v = vectors_.data() + row * dimensions_;
        float dot = 0;
        // Any order of the sum will do for a ranking: lets the compiler use
        // vector instructions.
#pragma omp simd reduction(+ : dot)
        for (std::size_t i = 0; i < dimensions_; ++i) dot += v[i] * query[i];
        if (dot >= similarity_floor_) scored.emplace_back(dot, ids_[row]);
    }
    const std::size_t keep = std::min(candidates, scored.size());
    std::partial_sort(scored.begin(), scored.begin() + keep, scored.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < keep; ++i) ids.push_back(scored[i].second);
    return ids;
}

Result<std::vector<Hit>> Searcher::search(std::string_view question,
                                          const std::vector<float>& embedding, std::size_t limit) {
    std::unordered_map<std::int64_t, double> fused;
    const auto add_ranking = [&](const std::vector<std::int64_t>& ranking) {
        for (std::size_t rank = 0; rank < ranking.size(); ++rank) {
            fused[ranking[rank]] += 1.0 / (fusion_k + double(rank + 1));
        }
    };
    // Where each chunk stands by its words, to settle equal fused scores.
    std::unordered_map<std::int64_t, std::size_t> by_words;

    if (const std::string query = full_text_query(selective_words(question)); !query.empty()) {
        // The heading counts for less than the text it heads.
        auto statement = db_.prepare(
            "SELECT rowid FROM chunks_text WHERE chunks_text MATCH ? "
            "ORDER BY bm25(chunks_text, 1.0, 0.5) LIMIT ?");
        if (!statement) return statement.error();
        statement.value().bind(1, query).bind(2, static_cast<std::int64_t>(candidates));
        std::vector<std::int64_t> ranking;
        while (statement.value().step()) ranking.push_back(statement.value().integer(0));
        if (statement.value().failed()) return db_.error("searching");
        add_ranking(ranking);
        for (std::size_t rank = 0; rank < ranking.size(); ++rank) by_words[ranking[rank]] = rank;
    }
    if (!embedding.empty()) {
        if (auto loaded = load_vectors(); !loaded) return loaded.error();
        if (embedding.size() == dimensions_) {
            std::vector<float> unit = embedding;
            double norm = 0;
            for (const float v : unit) norm += double(v) * v;
            if (norm > 0) {
                for (float& v : unit) v = static_cast<float>(v / std::sqrt(norm));
                add_ranking(by_vector(unit));
            }
        }
    }

    std::vector<std::pair<double, std::int64_t>> order;
    for (const auto& [id, score] : fused) order.emplace_back(score, id);
    // A chunk found only by its vector ties one found only by its words at
    // the same place: the words, which the question holds, go first (a tie
    // settled by chunk id would be settled by the order files were read).
    const auto words_rank = [&](std::int64_t id) {
        const auto found = by_words.find(id);
        return found == by_words.end() ? candidates : found->second;
    };
    std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        const std::size_t ra = words_rank(a.second), rb = words_rank(b.second);
        return ra != rb ? ra < rb : a.second < b.second;
    });
    if (order.size() > limit) order.resize(limit);

    auto details = db_.prepare(
        "SELECT files.path, files.name, chunks.page, chunks.heading, chunks.text "
        "FROM chunks JOIN files ON files.id = chunks.file_id WHERE chunks.id = ?");
    if (!details) return details.error();
    std::vector<Hit> hits;
    for (const auto& [score, id] : order) {
        auto& row = details.value();
        row.bind(1, id);
        if (row.step()) {
            Hit hit;
            hit.chunk = id;
            hit.path = row.text(0);
            hit.name = row.text(1);
            hit.page = static_cast<int>(row.integer(2));
            hit.heading = row.text(3);
            hit.text = row.text(4);
            hit.excerpt = excerpt_of(hit.text);
            hit.score = score;
            hits.push_back(std::move(hit));
        }
        row.reset();
    }
    return hits;
}

}  // namespace orvane::documents
