#pragma once

// The document index's SQLite database: one file, opened in WAL mode so that
// the window can search while an indexing run writes, one file at a time, each
// in its own transaction.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orvane::documents {

class Statement;

class Database {
public:
    // Opens (creating when missing) the index at `file` and brings its schema
    // up to date. `busy_ms`: how long a statement waits for another
    // connection's write before it fails as "in use".
    static Result<Database> open(const std::string& file, int busy_ms);

    Database(Database&&) noexcept = default;
    Database& operator=(Database&&) noexcept = default;

    sqlite3* handle() const { return db_.get(); }
    const std::string& file() const { return file_; }

    // Runs one or more statements without results.
    Result<Unit> exec(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);

    // Text for an error of this connection, with the index's name, and the
    // "in use" wording when another connection held the lock too long.
    Error error(std::string_view doing) const;
    // Rows changed by the last statement of this connection.
    std::int64_t changes() const;
    // Changes since opening, by this connection and by others: equal values
    // mean nothing was written in between.
    std::pair<std::int64_t, std::int64_t> version();

    std::optional<std::string> meta(std::string_view key);
    Result<Unit> set_meta(std::string_view key, std::string_view value);

    struct Close {
        void operator()(sqlite3* db) const;
    };

private:
    Database(std::unique_ptr<sqlite3, Close> db, std::string file)
        : db_(std::move(db)), file_(std::move(file)) {}

    std::unique_ptr<sqlite3, Close> db_;
    std::string file_;
};

// The folders a damaged index at `file` still names, read as far as it can
// be read (nothing, when not at all), without writing to it.
std::vector<std::string> salvage_folders(const std::string& file);

// Moves the index at `file` and its journal aside, kept beside it as
// `index.damaged-YYYYMMDD-HHMMSS.sqlite3` (UTC); returns that name.
Result<std::string> set_aside(const std::string& file);

// A prepared statement, finalized with the object. Parameters are 1-based.
class Statement {
public:
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, std::int64_t value);
    Statement& bind_blob(int index, const void* data, std::size_t size);
    Statement& bind_null(int index);

    // True while there is a row; false once done. An error of the step is
    // kept in failed().
    bool step();
    bool failed() const { return failed_; }
    // Runs a statement that returns no rows, then resets it for reuse.
    Result<Unit> run(const Database& db, std::string_view doing);
    void reset();

    std::int64_t integer(int column) const;
    std::string text(int column) const;
    bool is_null(int column) const;
    // The bytes of a blob column, valid until the next step.
    std::pair<const void*, std::size_t> blob(int column) const;

private:
    friend class Database;
    struct Finalize {
        void operator()(sqlite3_stmt* statement) const;
    };
    explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}
    std::unique_ptr<sqlite3_stmt, Finalize> statement_;
    bool failed_ = false;
};

// One transaction, rolled back unless committed.
class Transaction {
public:
    explicit Transaction(Database& db) : db_(db) {}
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // BEGIN IMMEDIATE: takes the write lock at once, so a busy index is found
    // before any work is done.
    Result<Unit> begin();
    Result<Unit> commit();

private:
    Database& db_;
    bool open_ = false;
};

}  // namespace orvane::documents
