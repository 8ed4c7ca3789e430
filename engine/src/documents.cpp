/*
 * Runs the index and search commands: argument parsing fills an IndexCommand, which the matching
 * function then carries out. An index run takes the lock file, starts a progress record, opens the
 * database, adds folders, picks an embedder and hands them to documents::index_folders, whose
 * reports come back through a callback into the record. A search opens the same database without
 * the lock file and prints its hits as JSON lines. Both go on when no embedder is found: the
 * indexer then gets a null pointer and the searcher an empty vector.
 */
#include "documents.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.hpp"
#include "documents/database.hpp"
#include "documents/embedding_model.hpp"
#include "documents/indexer.hpp"
#include "documents/locations.hpp"
#include "documents/search.hpp"
#include "embedder.hpp"
#include "model_files.hpp"
#include "platform/engine_system.hpp"
#include "platform/platform.hpp"

namespace orvane::engine {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr auto heartbeat = std::chrono::seconds(2);
// A server that is still loading its model is waited for this long.
constexpr auto embedder_wait = std::chrono::seconds(120);
// How long a write waits for the host's brief ones.
constexpr int busy_ms = 10000;

// Wall-clock time rather than a steady clock, because these values are written to a file that
// other processes compare with their own time.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Json nullable(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// The progress record, rewritten whole (written beside, then renamed) so a
// reader never sees half of one.
class Record {
public:
    Record() : started_(now_ms()) {
        // Started in the constructor's body because the thread reads members declared after beat_,
        // such as done_ and progress_, which must exist first.
        beat_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (!done_) {
                // The wait gives up the mutex while it sleeps and holds it again on return, as
                // write_locked() needs. It returns true only once done_ is set; a timeout returns
                // false and leads to a heartbeat write.
                if (changed_.wait_for(lock, heartbeat, [this] { return done_; })) break;
                write_locked();
            }
        });
    }
    // Sets done_ under the mutex so the thread cannot miss the wake-up between its test and its
    // sleep, then joins it before the members go away. Nothing is written here: without a call to
    // finish() the file would go on saying "running".
    ~Record() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        beat_.join();
    }

    void update(const documents::Progress& progress) {
        std::lock_guard lock(mutex_);
        // Kept even when the write below is skipped, so the next heartbeat or finish() still puts
        // the newest counts in the file.
        progress_ = progress;
        // At most a few writes a second however many files go by.
        if (now_ms() - written_ >= 250) write_locked();
    }
    void embedder(const std::string& model) {
        std::lock_guard lock(mutex_);
        embedder_ = model;
        write_locked();
    }
    // Writes at once, whatever update() wrote last, so the end state is not held back. The counts
    // stay as they were; only the current file is cleared, since none is being read any more.
    void finish(const std::string& state, const std::string& error = {}) {
        std::lock_guard lock(mutex_);
        state_ = state;
        error_ = error;
        progress_.current.clear();
        write_locked();
    }

private:
    // The caller must hold mutex_: the heartbeat thread and the run both come here, and both use
    // the same temporary file.
    void write_locked() {
        const Json record{
            {"state", state_},
            {"pid", platform::current_process_id()},
            {"started", started_},
            {"updated", now_ms()},
            {"files_total", progress_.files_total},
            {"files_done", progress_.files_done},
            {"files_failed", progress_.files_failed},
            {"pages", progress_.pages},
            {"chunks", progress_.chunks},
            {"embedded", progress_.embedded},
            {"current", nullable(progress_.current)},
            {"embedder", nullable(embedder_)},
            {"embedder_error", nullable(progress_.embedder_error)},
            {"error", nullable(error_)},
        };
        const std::string file = documents::progress_file();
        const std::string temp = file + ".tmp";
        {
            std::ofstream out(path_from(temp), std::ios::binary | std::ios::trunc);
            // Paths and messages may hold bytes that are not UTF-8; with the default handler
            // dump() would throw on them, here they are replaced.
            out << record.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
            // On a failed write the previous record stays in place and written_ is left alone, so
            // the next update() is not held back by this attempt.
            if (!out.flush()) return;
        }
        (void)platform::rename_file(temp, file);
        written_ = now_ms();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread beat_;
    bool done_ = false;
    std::int64_t started_;
    std::int64_t written_ = 0;
    std::string state_ = "running";
    std::string error_;
    std::string embedder_;
    documents::Progress progress_;
};

// The embedder a command uses, started beside the command when it is
// installed and not yet served; nothing (and the reason) when there is none.
struct EmbedderChoice {
    // Null with an empty `missing` means that text only was asked for or that no model was named
    // and the default one is not installed; null with a reason means a wanted embedder could not
    // be had.
    std::unique_ptr<documents::Embedder> embedder;
    std::string model;
    std::string missing;
};

EmbedderChoice choose_embedder(const IndexCommand& command, bool for_query) {
    EmbedderChoice choice;
    if (command.text_only) return choice;
    // No model was named, so the default is merely tried: its absence is no problem to report,
    // while that of a named model is.
    const bool catalog = !command.embed_model;
    const std::string id = command.embed_model.value_or(std::string(documents::embedding_model.id));
    const int port = command.embed_port.value_or(documents::embedding_port);
    if (!resolve_model_file(models_folder(), id)) {
        if (!catalog)
            choice.missing = "the embedding model " + engine::quoted(id) + " is not installed";
        return choice;
    }
    // A wait of zero still asks the server once, so one that is already running is used without
    // starting another.
    if (!embedder_ready(port, std::chrono::milliseconds(0))) {
        const auto self = platform::own_executable();
        // The result of the start is not looked at; whether it worked shows in the wait that
        // follows, which also covers a server that something else is starting.
        if (self) {
            (void)platform::start_detached(
                *self, {"serve", "--model", id, "--port", std::to_string(port), "--embeddings"});
        }
        if (!embedder_ready(port, embedder_wait)) {
            choice.missing = "the embedding server for " + engine::quoted(id) + " on port " +
                             std::to_string(port) + " did not start (orvane serve --model " + id +
                             " --port " + std::to_string(port) + " --embeddings says why)";
            return choice;
        }
    }
    // The prefixes belong to the default model, also when it is named explicitly; any other model
    // gets its texts unchanged. Documents and questions take different prefixes, so `for_query`
    // must match what will be embedded.
    const bool model_prefixes = id == documents::embedding_model.id;
    const std::string prefix = !model_prefixes ? ""
                               : for_query
                                   ? std::string(documents::embedding_model.query_prefix)
                                   : std::string(documents::embedding_model.document_prefix);
    choice.embedder = http_embedder(id, port, prefix);
    choice.model = id;
    return choice;
}

Result<documents::Database> open_index() {
    std::error_code error;
    fs::create_directories(path_from(documents::documents_folder()), error);
    return documents::Database::open(documents::index_file(), busy_ms);
}

}  // namespace

Result<Unit> index_documents(const IndexCommand& command) {
    std::error_code error;
    fs::create_directories(path_from(documents::documents_folder()), error);
    // Waits for a run already going on: the folders it did not see are this
    // run's, and what it did is not done again.
    platform::FileLock lock(documents::lock_file());
    // Declared after the lock and so destroyed before it: the heartbeat thread has stopped writing
    // the progress file by the time the lock object goes.
    Record record;
    auto db = open_index();
    // A rebuild of a damaged index starts from a new file; the damaged one
    // is kept, for the user or a recovery tool, never overwritten.
    const auto start_over = [&]() -> Result<Unit> {
        // Drops the database held in `db`, so it is not still open here while its file is being
        // replaced. If the replacement fails, `db` is left holding an error and the run must end.
        db = Error{"the document index is being replaced"};
        auto fresh = documents::start_over(documents::index_file(), busy_ms);
        if (!fresh) return fresh.error();
        std::fprintf(stderr, "orvane: the damaged document index was kept as %s\n",
                     fresh.value().second.c_str());
        db = std::move(fresh.value().first);
        return success();
    };
    // Only a damaged index with a rebuild asked for is replaced; any other failure to open falls
    // through to the check below and leaves the file alone.
    if (!db && command.rebuild && db.error().kind == Error::Kind::damaged) {
        if (auto replaced = start_over(); !replaced) {
            record.finish("failed", replaced.error().message);
            return replaced.error();
        }
    }
    if (!db) {
        record.finish("failed", db.error().message);
        return db.error();
    }
    for (const auto& folder : command.add) {
        std::error_code ignored;
        // Stored paths must not depend on the directory the command was run in: "docs/../notes"
        // given in /home/u becomes /home/u/notes. The normalising works on the text alone and does
        // not follow symbolic links.
        const fs::path absolute = fs::absolute(path_from(folder), ignored);
        if (auto added = documents::add_folder(db.value(), path_text(absolute.lexically_normal()));
            !added) {
            record.finish("failed", added.error().message);
            return added.error();
        }
    }
    // This may wait up to embedder_wait for a server to load; the heartbeat keeps the record fresh
    // meanwhile.
    EmbedderChoice embedder = choose_embedder(command, false);
    record.embedder(embedder.model);

    documents::RunOptions options;
    options.rebuild = command.rebuild;
    options.report = [&](const documents::Progress& progress) {
        documents::Progress shown = progress;
        // The run's own embedder error wins; the reason from choose_embedder only fills the gap,
        // so a reader learns why there are no vectors.
        if (shown.embedder_error.empty()) shown.embedder_error = embedder.missing;
        record.update(shown);
    };
    auto done = documents::index_folders(db.value(), embedder.embedder.get(), options);
    // The damage may lie where only the run reads.
    if (!done && command.rebuild && done.error().kind == Error::Kind::damaged) {
        if (auto replaced = start_over(); !replaced) {
            record.finish("failed", replaced.error().message);
            return replaced.error();
        }
        // Tried once more only: if this run fails too, even from damage, the check below reports
        // it.
        done = documents::index_folders(db.value(), embedder.embedder.get(), options);
    }
    if (!done) {
        record.finish("failed", done.error().message);
        return done.error();
    }
    // update() may skip this write if the last was under 250 ms ago, but it keeps the final
    // counts, and finish() then writes them.
    options.report(done.value());
    record.finish("done");
    const auto& p = done.value();
    std::fprintf(
        stderr,
        "orvane: %llu documents (%llu read now, %llu unreadable), %llu pages, %llu chunks, "
        "%llu embedded\n",
        static_cast<unsigned long long>(p.files_total),
        static_cast<unsigned long long>(p.files_read),
        static_cast<unsigned long long>(p.files_failed), static_cast<unsigned long long>(p.pages),
        static_cast<unsigned long long>(p.chunks), static_cast<unsigned long long>(p.embedded));
    return success();
}

// `limit` must not be negative, as the cast to an unsigned size would make it huge; run_search
// lets through 1 to 1000.
Result<Unit> search_documents(std::string_view question, int limit, const IndexCommand& command) {
    auto db = open_index();
    if (!db) return db.error();
    std::vector<float> embedding;
    EmbedderChoice embedder = choose_embedder(command, true);
    if (embedder.embedder) {
        auto vectors = embedder.embedder->embed({std::string(question)});
        // A failed request is not an error of the search: the embedding stays empty and the
        // question's text is searched for all the same.
        if (vectors && !vectors.value().empty()) embedding = vectors.value()[0];
    }
    documents::Searcher searcher(db.value());
    auto hits = searcher.search(question, embedding, static_cast<std::size_t>(limit));
    if (!hits) return hits.error();
    for (const auto& hit : hits.value()) {
        const Json line{{"file", hit.name},       {"path", to_utf8_lossy(hit.path)},
                        {"page", hit.page},       {"heading", hit.heading},
                        {"excerpt", hit.excerpt}, {"score", hit.score}};
        // dump() without indentation escapes line breaks inside an excerpt, so each hit stays on
        // one line.
        std::printf("%s\n", line.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    }
    return success();
}

namespace {

// A whole number from `low` to `high`, in decimal digits only.
std::optional<int> parse_number(std::string_view text, int low, int high) {
    // Nine digits at most keep the sum within an int (999999999 is below 2147483647), so the range
    // can be checked afterwards. Leading zeros count too: "0000000005" is refused.
    if (text.empty() || text.size() > 9) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

// The options index and search share; false for anything else.
bool parse_index_option(const std::vector<std::string_view>& args, size_t& i,
                        IndexCommand& command) {
    // `i` is moved only when an option takes a value, and is then left on that value; the caller's
    // loop steps past it.
    if (args[i] == "--text-only") {
        command.text_only = true;
        return true;
    }
    // The options below need a value, so one that stands last is refused here.
    if (i + 1 >= args.size()) return false;
    if (args[i] == "--embed-model") {
        command.embed_model = std::string(args[++i]);
        return true;
    }
    if (args[i] == "--embed-port") {
        // A value such as "0" or "70000" leaves the port empty and returns false, which ends the
        // whole parse instead of falling back to the default port.
        command.embed_port = parse_number(args[++i], 1, 65535);
        return command.embed_port.has_value();
    }
    return false;
}

}  // namespace

std::optional<Result<Unit>> run_index(const std::vector<std::string_view>& args) {
    IndexCommand command;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--rebuild") {
            command.rebuild = true;
        } else if (args[i] == "--add" && i + 1 < args.size()) {
            // The next argument is taken as a folder whatever it looks like. An --add that stands
            // last fails the test above, goes to parse_index_option and is refused there.
            command.add.emplace_back(args[++i]);
        } else if (!parse_index_option(args, i, command)) {
            return std::nullopt;
        }
    }
    return index_documents(command);
}

std::optional<Result<Unit>> run_search(const std::vector<std::string_view>& args) {
    IndexCommand command;
    std::optional<std::string_view> question;
    int limit = 5;
    for (size_t i = 0; i < args.size(); ++i) {
        // A --limit without a value falls to the next branch, where parse_index_option refuses it.
        // When it is given twice the last one counts.
        if (args[i] == "--limit" && i + 1 < args.size()) {
            const auto value = parse_number(args[++i], 1, 1000);
            if (!value) return std::nullopt;
            limit = *value;
        } else if (args[i].starts_with("--")) {
            if (!parse_index_option(args, i, command)) return std::nullopt;
        } else if (!question) {
            // One argument is the whole question, so several words must be quoted together; a
            // second loose argument is refused, and one that begins with "--" is read as an
            // option.
            question = args[i];
        } else {
            return std::nullopt;
        }
    }
    if (!question) return std::nullopt;
    return search_documents(*question, limit, command);
}

}  // namespace orvane::engine
