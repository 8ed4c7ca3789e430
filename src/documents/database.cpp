#include "documents/database.hpp"

#include <sqlite3.h>

#include "base/file_path.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace orvane::documents {
namespace {

// Version 1. Files belong to a folder and chunks to a file, both deleted with
// their owner; the full-text index mirrors the chunks through triggers, so no
// writer can leave the two apart. A chunk's embedding is a little-endian
// float32 vector of unit length, NULL until an embedder has given one. Chunk
// ids are never reused, so a reader may keep vectors by id.
constexpr std::string_view schema = R"sql(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS folders (
    id INTEGER PRIMARY KEY,
    path TEXT NOT NULL UNIQUE,
    added INTEGER NOT NULL,
    error TEXT
);
CREATE TABLE IF NOT EXISTS files (
    id INTEGER PRIMARY KEY,
    folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
    path TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    size INTEGER NOT NULL,
    modified INTEGER NOT NULL,
    pages INTEGER NOT NULL DEFAULT 0,
    error TEXT
);
CREATE INDEX IF NOT EXISTS files_folder ON files(folder_id);
CREATE TABLE IF NOT EXISTS chunks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
    page INTEGER NOT NULL DEFAULT 0,
    heading TEXT NOT NULL DEFAULT '',
    start INTEGER NOT NULL,
    end INTEGER NOT NULL,
    text TEXT NOT NULL,
    embedding BLOB
);
CREATE INDEX IF NOT EXISTS chunks_file ON chunks(file_id);
-- Which chunks have a vector, without reading the chunks themselves.
CREATE INDEX IF NOT EXISTS chunks_embedded ON chunks(id) WHERE embedding IS NOT NULL;
CREATE VIRTUAL TABLE IF NOT EXISTS chunks_text USING fts5(
    text, heading, content='chunks', content_rowid='id',
    tokenize='unicode61 remove_diacritics 2'
);
CREATE TRIGGER IF NOT EXISTS chunks_added AFTER INSERT ON chunks BEGIN
    INSERT INTO chunks_text(rowid, text, heading) VALUES (new.id, new.text, new.heading);
END;
CREATE TRIGGER IF NOT EXISTS chunks_removed AFTER DELETE ON chunks BEGIN
    INSERT INTO chunks_text(chunks_text, rowid, text, heading)
        VALUES ('delete', old.id, old.text, old.heading);
END;
CREATE VIRTUAL TABLE IF NOT EXISTS chunks_terms USING fts5vocab(chunks_text, 'row');
INSERT OR IGNORE INTO meta(key, value) VALUES ('schema', '1');
)sql";

}  // namespace

void Database::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void Statement::Finalize::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

Result<Database> Database::open(const std::string& file, int busy_ms) {
    sqlite3* raw = nullptr;
    const int opened =
        sqlite3_open_v2(file.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<sqlite3, Close> owned(raw);
    if (opened != SQLITE_OK) {
        return Error{"cannot open the document index " + file + ": " +
                     (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened))};
    }
    sqlite3_busy_timeout(raw, busy_ms);
    sqlite3_extended_result_codes(raw, 1);
    Database db(std::move(owned), file);
    if (auto set = db.exec("PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"); !set) {
        return set.error();
    }
    // An index that is already there is only read on opening: a write would
    // wait for an indexing run's transaction, and the window opens the index
    // while one runs.
    if (db.meta("schema") == "1") return db;
    // WAL: readers never wait for the indexer, and a run stopped at any
    // point leaves the last committed state. NORMAL sync is durable across a
    // killed process; only a power cut may lose the last transactions.
    if (auto set = db.exec("PRAGMA journal_mode=WAL;"); !set) return set.error();
    if (auto made = db.exec(schema); !made) return made.error();
    return db;
}

std::vector<std::string> salvage_folders(const std::string& file) {
    std::vector<std::string> folders;
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, Database::Close> owned(raw);
    if (opened != SQLITE_OK) return folders;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT path FROM folders ORDER BY id", -1, &statement, nullptr) !=
        SQLITE_OK) {
        return folders;
    }
    // Rows read before a damaged page are still the user's folders.
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        if (text) folders.emplace_back(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
    }
    sqlite3_finalize(statement);
    return folders;
}

Result<std::string> set_aside(const std::string& file) {
    namespace fs = std::filesystem;
    // UTC from the clock alone: no calendar call of the C library, whose
    // thread-safe forms differ between systems.
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02u%02u-%02lld%02lld%02lld", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()),
                  static_cast<long long>(time.hours().count()),
                  static_cast<long long>(time.minutes().count()),
                  static_cast<long long>(time.seconds().count()));
    const fs::path from = path_from(file);
    const std::string stem = path_text(from.stem());
    fs::path kept = from.parent_path() / path_from(stem + ".damaged-" + stamp + ".sqlite3");
    // Two in one second: the second gets a number rather than replacing.
    for (int n = 2; fs::exists(kept); ++n) {
        kept = from.parent_path() /
               path_from(stem + ".damaged-" + stamp + "-" + std::to_string(n) + ".sqlite3");
    }
    std::error_code error;
    fs::rename(from, kept, error);
    if (error) {
        return Error{"cannot move the damaged document index " + file + " aside: " + error.message()};
    }
    // Its journal holds committed changes of the kept copy: it goes with it.
    for (const char* suffix : {"-wal", "-shm"}) {
        std::error_code ignored;
        const fs::path journal = path_from(file + suffix);
        if (fs::exists(journal, ignored)) fs::rename(journal, path_from(path_text(kept) + suffix), ignored);
    }
    return path_text(kept);
}

Error Database::error(std::string_view doing) const {
    const int code = sqlite3_extended_errcode(db_.get()) & 0xff;
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
        return Error{"the document index is in use by another program (" + std::string(doing) +
                     " waited too long); try again when indexing has finished"};
    }
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
        return Error{"the document index " + file_ +
                         " is damaged; rebuild it from the Documents page (\"Rebuild index\") "
                         "or with orvane index --rebuild",
                     Error::Kind::damaged};
    }
    return Error{std::string(doing) +
                 " in the document index failed: " + sqlite3_errmsg(db_.get())};
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_.get()); }

std::pair<std::int64_t, std::int64_t> Database::version() {
    std::int64_t others = -1;
    if (auto statement = prepare("PRAGMA data_version"); statement && statement.value().step()) {
        others = statement.value().integer(0);
    }
    return {others, sqlite3_total_changes64(db_.get())};
}

Result<Unit> Database::exec(std::string_view sql) {
    char* message = nullptr;
    const std::string text(sql);
    if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        sqlite3_free(message);
        return error("a change");
    }
    return success();
}

Result<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &statement,
                           nullptr) != SQLITE_OK) {
        return error("reading");
    }
    return Statement(statement);
}

std::optional<std::string> Database::meta(std::string_view key) {
    auto statement = prepare("SELECT value FROM meta WHERE key = ?");
    if (!statement) return std::nullopt;
    statement.value().bind(1, key);
    if (!statement.value().step()) return std::nullopt;
    return statement.value().text(0);
}

Result<Unit> Database::set_meta(std::string_view key, std::string_view value) {
    auto statement = prepare("INSERT OR REPLACE INTO meta(key, value) VALUES (?, ?)");
    if (!statement) return statement.error();
    statement.value().bind(1, key).bind(2, value);
    return statement.value().run(*this, "writing");
}

Statement& Statement::bind(int index, std::string_view text) {
    sqlite3_bind_text(statement_.get(), index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(statement_.get(), index, value);
    return *this;
}

Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
    sqlite3_bind_blob64(statement_.get(), index, data, size, SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind_null(int index) {
    sqlite3_bind_null(statement_.get(), index);
    return *this;
}

bool Statement::step() {
    const int code = sqlite3_step(statement_.get());
    if (code == SQLITE_ROW) return true;
    failed_ = code != SQLITE_DONE;
    return false;
}

Result<Unit> Statement::run(const Database& db, std::string_view doing) {
    const bool row = step();
    const bool bad = failed_;
    // The error text must be read before the reset clears it.
    std::optional<Error> error;
    if (bad) error = db.error(doing);
    reset();
    (void)row;
    if (error) return *error;
    return success();
}

void Statement::reset() {
    sqlite3_reset(statement_.get());
    sqlite3_clear_bindings(statement_.get());
    failed_ = false;
}

std::int64_t Statement::integer(int column) const {
    return sqlite3_column_int64(statement_.get(), column);
}

std::string Statement::text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_.get(), column));
    const int size = sqlite3_column_bytes(statement_.get(), column);
    return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL;
}

std::pair<const void*, std::size_t> Statement::blob(int column) const {
    const void* data = sqlite3_column_blob(statement_.get(), column);
    const int size = sqlite3_column_bytes(statement_.get(), column);
    return {data, static_cast<std::size_t>(size)};
}

Transaction::~Transaction() {
    if (open_) (void)db_.exec("ROLLBACK");
}

Result<Unit> Transaction::begin() {
    if (auto begun = db_.exec("BEGIN IMMEDIATE"); !begun) return begun.error();
    open_ = true;
    return success();
}

Result<Unit> Transaction::commit() {
    if (auto done = db_.exec("COMMIT"); !done) return done.error();
    open_ = false;
    return success();
}

}  // namespace orvane::documents
