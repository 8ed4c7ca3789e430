#include "commands/documents/documents.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "base/file_path.hpp"
#include "base/text.hpp"
#include "commands/ai/engine.hpp"
#include "models/folder.hpp"
#include "documents/database.hpp"
#include "documents/embedding_model.hpp"
#include "documents/extract.hpp"
#include "documents/indexer.hpp"
#include "documents/locations.hpp"
#include "documents/search.hpp"
#include "platform/platform.hpp"

namespace orvane::documents::commands {
namespace {
namespace fs = std::filesystem;

// The window waits for every statement: a write of the indexer that holds
// the lock longer than this makes the command answer "in use".
constexpr int busy_ms = 250;
constexpr std::size_t unreadable_listed = 200;
constexpr std::int64_t default_limit = 5;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One connection for the window's life: the searcher keeps the vectors it
// read between searches. Commands run on the window's thread only.
struct Open {
    Database db;
    Searcher searcher;
    explicit Open(Database opened) : db(std::move(opened)), searcher(db) {}
};

std::unique_ptr<Open>& connection() {
    static std::unique_ptr<Open> open;
    return open;
}

// A damaged index is about to be replaced by a rebuild: a connection kept
// open would go on reading the damaged file under its new name.
template <typename T>
Result<T> forgetting_damage(Result<T> result) {
    if (!result && result.error().kind == Error::Kind::damaged) connection().reset();
    return result;
}

Result<Open*> index() {
    auto& open = connection();
    if (open && open->db.file() == index_file()) return open.get();
    open.reset();
    if (auto made = platform::create_folders(documents_folder()); !made) {
        return Error{"cannot make the documents folder " + to_utf8_lossy(documents_folder()) +
                     ": " + made.error().message};
    }
    auto db = Database::open(index_file(), busy_ms);
    if (!db) return db.error();
    open = std::make_unique<Open>(std::move(db.value()));
    return open.get();
}

bool embedding_model_installed() {
    const std::string folder = models::models_folder();
    for (const std::string& name :
         {std::string(embedding_model.filename), std::string(embedding_model.id) + ".gguf"}) {
        if (models::model_file_size(platform::join_path(folder, name))) return true;
    }
    return false;
}

Result<Unit> start_engine(const std::vector<std::string>& args) {
    const auto engine = ai::find_engine_executable();
    if (!engine) return Error{"the orvane engine is not installed"};
    return platform::start_detached(*engine, args);
}

Result<Unit> start_indexing(bool rebuild) {
    std::vector<std::string> args{"index"};
    if (rebuild) args.emplace_back("--rebuild");
    if (auto started = start_engine(args); !started) {
        return Error{"indexing cannot start: " + started.error().message};
    }
    return success();
}

// Once a minute at most: a server that fails to start is not started again
// on every poll of the page.
void keep_embedder_running(bool folders) {
    static std::int64_t last_start = 0;
    if (!folders || !embedding_model_installed()) return;
    if (platform::tcp_accepts("127.0.0.1", embedding_port, std::chrono::milliseconds(50))) return;
    if (now_ms() - last_start < 60000) return;
    last_start = now_ms();
    (void)start_engine({"serve", "--model", std::string(embedding_model.id), "--port",
                        std::to_string(embedding_port), "--embeddings"});
}

Json progress_record() {
    std::ifstream in(path_from(progress_file()), std::ios::binary);
    if (!in) return nullptr;
    Json record = Json::parse(in, nullptr, false);
    if (!record.is_object() || !record.contains("state")) return nullptr;
    if (record["state"] == "running" &&
        now_ms() - record.value("updated", std::int64_t{0}) > index_record_stale_ms) {
        record["state"] = "stopped";
    }
    return record;
}

// An absolute folder, as the system names it once links are resolved, or
// the exact reason it cannot be one.
Result<std::string> checked_folder(const std::string& path) {
    if (path.empty() || !path_from(path).is_absolute()) {
        return Error{"'" + path + "' is not a full path to a folder"};
    }
    std::error_code error;
    const auto status = fs::status(path_from(path), error);
    if (error || !fs::exists(status)) return Error{"there is no folder at " + to_utf8_lossy(path)};
    if (!fs::is_directory(status)) return Error{to_utf8_lossy(path) + " is a file, not a folder"};
    const fs::path canonical = fs::canonical(path_from(path), error);
    if (error) return Error{to_utf8_lossy(path) + " cannot be read: " + error.message()};
    fs::directory_iterator probe(canonical, error);
    if (error) return Error{to_utf8_lossy(path) + " cannot be read: " + error.message()};
    return path_text(canonical);
}

// Windows takes both slashes; canonical paths there have backslashes.
bool is_separator(char c) {
    return c == '/' || (fs::path::preferred_separator == L'\\' && c == '\\');
}

bool inside(const std::string& inner, const std::string& outer) {
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           (is_separator(outer.back()) || is_separator(inner[outer.size()]));
}

Result<std::vector<std::string>> folder_paths(Database& db) {
    auto statement = db.prepare("SELECT path FROM folders ORDER BY id");
    if (!statement) return statement.error();
    std::vector<std::string> paths;
    while (statement.value().step()) paths.push_back(statement.value().text(0));
    if (statement.value().failed()) return db.error("reading the folders");
    return paths;
}

Json embedder_status() {
    return {{"model", embedding_model.id},
            {"installed", embedding_model_installed()},
            {"port", embedding_port},
            {"query_prefix", embedding_model.query_prefix}};
}

Result<Json> read_status();

}  // namespace

// A damaged index is a state of the documents, not a failure of the
// command: the page says so and offers the rebuild.
Result<Json> document_status() {
    auto status = forgetting_damage(read_status());
    if (status || status.error().kind != Error::Kind::damaged) return status;
    return Json{
        {"folders", Json::array()},
        {"files", 0},
        {"chunks", 0},
        {"pages", 0},
        {"indexing", progress_record()},
        {"embedder", embedder_status()},
        {"full_text_only", !embedding_model_installed()},
        {"pdf_text", reads_pdf_text},
        {"damaged", status.error().message},
    };
}

namespace {

Result<Json> read_status() {
    auto open = index();
    if (!open) return open.error();
    Database& db = open.value()->db;
    auto folders = db.prepare(
        "SELECT folders.id, folders.path, folders.error, count(files.id), "
        "count(files.id) - count(files.error), coalesce(sum(files.pages), 0) "
        "FROM folders LEFT JOIN files ON files.folder_id = folders.id GROUP BY folders.id ORDER BY "
        "folders.id");
    if (!folders) return folders.error();
    auto unreadable = db.prepare(
        "SELECT name, path, error FROM files WHERE folder_id = ? AND error IS NOT NULL "
        "ORDER BY name LIMIT ?");
    if (!unreadable) return unreadable.error();

    Json list = Json::array();
    std::int64_t files = 0, pages = 0;
    while (folders.value().step()) {
        auto& row = folders.value();
        Json problems = Json::array();
        unreadable.value()
            .bind(1, row.integer(0))
            .bind(2, static_cast<std::int64_t>(unreadable_listed));
        while (unreadable.value().step()) {
            problems.push_back({{"name", unreadable.value().text(0)},
                                {"path", to_utf8_lossy(unreadable.value().text(1))},
                                {"reason", unreadable.value().text(2)}});
        }
        unreadable.value().reset();
        files += row.integer(3);
        pages += row.integer(5);
        list.push_back({{"id", row.integer(0)},
                        {"path", to_utf8_lossy(row.text(1))},
                        {"files", row.integer(3)},
                        {"indexed", row.integer(4)},
                        {"unreadable", problems},
                        {"error", row.is_null(2) ? Json(nullptr) : Json(row.text(2))}});
    }
    if (folders.value().failed()) return db.error("reading the folders");

    auto counted = db.prepare("SELECT count(*) FROM chunks");
    if (!counted) return counted.error();
    const std::int64_t chunks = counted.value().step() ? counted.value().integer(0) : 0;
    if (counted.value().failed()) return db.error("counting the passages");
    keep_embedder_running(!list.empty());
    return Json{
        {"folders", list},
        {"files", files},
        {"chunks", chunks},
        {"pages", pages},
        {"indexing", progress_record()},
        {"embedder", embedder_status()},
        {"full_text_only", !embedding_model_installed()},
        {"pdf_text", reads_pdf_text},
        {"damaged", nullptr},
    };
}

}  // namespace

Result<Json> add_document_folder(const std::string& path) {
    auto folder = checked_folder(path);
    if (!folder) return folder.error();
    auto open = index();
    if (!open) return open.error();
    Database& db = open.value()->db;
    auto existing = folder_paths(db);
    if (!existing) return existing.error();
    for (const auto& other : existing.value()) {
        if (inside(folder.value(), other)) {
            return Error{to_utf8_lossy(folder.value()) + " is inside " + to_utf8_lossy(other) +
                         ", which is already a document folder"};
        }
        if (inside(other, folder.value())) {
            return Error{to_utf8_lossy(folder.value()) + " holds " + to_utf8_lossy(other) +
                         ", which is already a document folder; remove that one first"};
        }
    }
    if (auto added = add_folder(db, folder.value()); !added) return added.error();
    if (auto started = start_indexing(false); !started) return started.error();
    return document_status();
}

Result<Json> remove_document_folder(const std::string& path) {
    auto open = index();
    if (!open) return open.error();
    auto removed = remove_folder(open.value()->db, path);
    if (!removed) return removed.error();
    if (!removed.value()) return Error{to_utf8_lossy(path) + " is not one of the document folders"};
    return document_status();
}

Result<Json> remove_document_folder(std::int64_t id) {
    auto open = index();
    if (!open) return open.error();
    auto removed = remove_folder(open.value()->db, id);
    if (!removed) return removed.error();
    if (!removed.value()) return Error{"there is no document folder " + std::to_string(id)};
    return document_status();
}

Result<Json> index_documents(bool rebuild) {
    if (rebuild) connection().reset();
    if (auto started = start_indexing(rebuild); !started) return started.error();
    return document_status();
}

Result<Json> search_documents(const std::string& question,
                              const std::optional<std::string>& embedding,
                              std::optional<std::int64_t> limit) {
    std::vector<float> vector;
    if (embedding) {
        const Json parsed = Json::parse(*embedding, nullptr, false);
        if (!parsed.is_array()) return Error{"the embedding is not a JSON array of numbers"};
        vector.reserve(parsed.size());
        for (const auto& value : parsed) {
            if (!value.is_number()) return Error{"the embedding is not a JSON array of numbers"};
            vector.push_back(value.get<float>());
        }
    }
    auto open = index();
    if (!open) return open.error();
    auto hits = forgetting_damage(open.value()->searcher.search(
        question, vector, static_cast<std::size_t>(limit.value_or(default_limit))));
    if (!hits) return hits.error();
    Json list = Json::array();
    for (const auto& hit : hits.value()) {
        list.push_back({{"file", hit.name},
                        {"path", to_utf8_lossy(hit.path)},
                        {"page", hit.page},
                        {"heading", hit.heading},
                        {"excerpt", hit.excerpt},
                        {"text", hit.text}});
    }
    return list;
}

}  // namespace orvane::documents::commands
