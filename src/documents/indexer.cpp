#include "documents/indexer.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <unordered_map>

#include "base/file_path.hpp"
#include "base/text.hpp"
#include "documents/extract.hpp"

namespace orvane::documents {
namespace fs = std::filesystem;
namespace {

struct Found {
    fs::path path;
    std::string key;  // the path's own bytes: what the files table keeps
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    Format format = Format::text;
};

struct Known {
    std::int64_t id = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    bool failed = false;
};

struct FolderRow {
    std::int64_t id = 0;
    std::string path;
};

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool hidden(const fs::path& path) {
    const std::string name = path_text(path.filename());
    return !name.empty() && name[0] == '.';
}

// The documents under `root`: regular files of a known format, in folders
// that are neither hidden nor links. Links, to files as to folders, are never
// followed, so nothing outside the chosen folder is read.
Result<std::vector<Found>> walk(const fs::path& root) {
    std::error_code error;
    const auto root_status = fs::symlink_status(root, error);
    if (error || !fs::is_directory(root_status)) {
        if (!error && fs::is_symlink(root_status)) {
            return Error{"is a link; add the folder it points to instead"};
        }
        return Error{"is not there any more (or is not a folder)"};
    }
    std::vector<Found> found;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    if (error) return Error{"cannot be listed: " + error.message()};
    for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        const fs::directory_entry& entry = *it;
        if (hidden(entry.path())) {
            if (entry.is_directory(error) && !entry.is_symlink(error))
                it.disable_recursion_pending();
            continue;
        }
        if (entry.is_symlink(error)) continue;
        if (!entry.is_regular_file(error)) continue;
        const auto format = format_of(path_text(entry.path().filename()));
        if (!format) continue;
        Found file;
        file.path = entry.path();
        file.key = path_text(entry.path());
        file.size = entry.file_size(error);
        if (error) file.size = 0;
        const auto time = entry.last_write_time(error);
        file.modified = error ? 0 : time.time_since_epoch().count();
        file.format = *format;
        found.push_back(std::move(file));
    }
    return found;
}

Result<std::vector<FolderRow>> folder_rows(Database& db) {
    auto statement = db.prepare("SELECT id, path FROM folders ORDER BY id");
    if (!statement) return statement.error();
    std::vector<FolderRow> rows;
    while (statement.value().step()) {
        rows.push_back({statement.value().integer(0), statement.value().text(1)});
    }
    if (statement.value().failed()) return db.error("reading the folders");
    return rows;
}

Result<std::unordered_map<std::string, Known>> known_files(Database& db, std::int64_t folder) {
    auto statement = db.prepare(
        "SELECT id, path, size, modified, error IS NOT NULL FROM files WHERE folder_id = ?");
    if (!statement) return statement.error();
    statement.value().bind(1, folder);
    std::unordered_map<std::string, Known> rows;
    while (statement.value().step()) {
        auto& s = statement.value();
        rows[s.text(1)] = {s.integer(0), static_cast<std::uint64_t>(s.integer(2)), s.integer(3),
                           s.integer(4) != 0};
    }
    if (statement.value().failed()) return db.error("reading the files");
    return rows;
}

Result<Unit> set_folder_error(Database& db, std::int64_t folder, const std::string* error) {
    auto statement = db.prepare("UPDATE folders SET error = ? WHERE id = ?");
    if (!statement) return statement.error();
    if (error) {
        statement.value().bind(1, *error);
    } else {
        statement.value().bind_null(1);
    }
    statement.value().bind(2, folder);
    return statement.value().run(db, "noting the folder");
}

bool folder_exists(Database& db, std::int64_t folder) {
    auto statement = db.prepare("SELECT 1 FROM folders WHERE id = ?");
    if (!statement) return false;
    statement.value().bind(1, folder);
    return statement.value().step();
}

std::uint64_t text_pages(std::uint64_t bytes) {
    return bytes == 0 ? 1 : (bytes + page_bytes - 1) / page_bytes;
}

// Replaces one file's row and chunks in a single transaction.
Result<Unit> store_file(Database& db, std::int64_t folder, const Found& file,
                        const Result<std::vector<Passage>>& passages, const ChunkSize& size,
                        Progress& progress) {
    Transaction transaction(db);
    if (auto begun = transaction.begin(); !begun) return begun.error();
    // The folder may have been removed while this file was read.
    if (!folder_exists(db, folder)) return success();

    auto upsert = db.prepare(
        "INSERT INTO files(folder_id, path, name, size, modified, pages, error) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(path) DO UPDATE SET folder_id = "
        "excluded.folder_id, "
        "name = excluded.name, size = excluded.size, modified = excluded.modified, "
        "pages = excluded.pages, error = excluded.error RETURNING id");
    if (!upsert) return upsert.error();
    std::uint64_t pages = 0;
    if (passages) {
        pages = file.format == Format::pdf ? passages.value().size() : text_pages(file.size);
    }
    auto& row = upsert.value();
    row.bind(1, folder)
        .bind(2, file.key)
        .bind(3, to_utf8_lossy(path_text(file.path.filename())))
        .bind(4, static_cast<std::int64_t>(file.size))
        .bind(5, file.modified)
        .bind(6, static_cast<std::int64_t>(pages));
    if (passages) {
        row.bind_null(7);
    } else {
        row.bind(7, passages.error().message);
    }
    if (!row.step()) return db.error("writing a file");
    const std::int64_t id = row.integer(0);
    row.reset();

    auto clear = db.prepare("DELETE FROM chunks WHERE file_id = ?");
    if (!clear) return clear.error();
    clear.value().bind(1, id);
    if (auto cleared = clear.value().run(db, "replacing a file"); !cleared) return cleared;

    if (passages) {
        auto insert = db.prepare(
            "INSERT INTO chunks(file_id, page, heading, start, end, text) VALUES (?, ?, ?, ?, ?, "
            "?)");
        if (!insert) return insert.error();
        for (const Passage& passage : passages.value()) {
            for (const Chunk& chunk : chunk_text(passage.text, size)) {
                insert.value()
                    .bind(1, id)
                    .bind(2, static_cast<std::int64_t>(passage.page))
                    .bind(3, passage.heading)
                    .bind(4, static_cast<std::int64_t>(chunk.start))
                    .bind(5, static_cast<std::int64_t>(chunk.end))
                    .bind(6, std::string_view(passage.text)
                                 .substr(chunk.start, chunk.end - chunk.start));
                if (auto added = insert.value().run(db, "writing a chunk"); !added) return added;
                ++progress.chunks;
            }
        }
        progress.pages += pages;
    }
    return transaction.commit();
}

Result<Unit> drop_files(Database& db, const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return success();
    Transaction transaction(db);
    if (auto begun = transaction.begin(); !begun) return begun.error();
    auto statement = db.prepare("DELETE FROM files WHERE id = ?");
    if (!statement) return statement.error();
    for (const auto id : ids) {
        statement.value().bind(1, id);
        if (auto dropped = statement.value().run(db, "dropping a file"); !dropped) return dropped;
    }
    return transaction.commit();
}

// Gives every chunk without a vector one, a batch at a time. The embedder
// being away is no failure of the run: the chunks keep their full text and
// the next run with an embedder fills them in.
Result<Unit> embed_missing(Database& db, Embedder& embedder, const RunOptions& options,
                           Progress& progress) {
    if (db.meta("embedding_model") != embedder.model()) {
        Transaction transaction(db);
        if (auto begun = transaction.begin(); !begun) return begun.error();
        if (auto cleared = db.exec("UPDATE chunks SET embedding = NULL"); !cleared) return cleared;
        if (auto set = db.set_meta("embedding_model", embedder.model()); !set) return set;
        if (auto done = transaction.commit(); !done) return done;
    }
    auto pick = db.prepare(
        "SELECT id, text FROM chunks WHERE embedding IS NULL AND id > ? "
        "ORDER BY id LIMIT ?");
    if (!pick) return pick.error();
    std::int64_t after = 0;
    for (;;) {
        if (options.stop && options.stop()) return success();
        std::vector<std::int64_t> ids;
        std::vector<std::string> texts;
        pick.value().bind(1, after).bind(2, static_cast<std::int64_t>(options.embed_batch));
        while (pick.value().step()) {
            ids.push_back(pick.value().integer(0));
            texts.push_back(pick.value().text(1));
        }
        const bool failed = pick.value().failed();
        pick.value().reset();
        if (failed) return db.error("reading chunks");
        if (ids.empty()) return success();
        after = ids.back();

        auto vectors = embedder.embed(texts);
        if (!vectors || vectors.value().size() != ids.size()) {
            progress.embedder_error = vectors
                                          ? "the embedder answered with the wrong number of vectors"
                                          : vectors.error().message;
            return success();
        }
        Transaction transaction(db);
        if (auto begun = transaction.begin(); !begun) return begun.error();
        auto update = db.prepare("UPDATE chunks SET embedding = ? WHERE id = ?");
        if (!update) return update.error();
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (vectors.value()[i].empty()) continue;
            const std::string blob = pack_vector(vectors.value()[i]);
            update.value().bind_blob(1, blob.data(), blob.size()).bind(2, ids[i]);
            if (auto set = update.value().run(db, "writing a vector"); !set) return set;
            ++progress.embedded;
        }
        if (auto done = transaction.commit(); !done) return done;
        if (options.report) options.report(progress);
    }
}

}  // namespace

std::string pack_vector(const std::vector<float>& vector) {
    double norm = 0;
    for (const float v : vector) norm += double(v) * v;
    norm = std::sqrt(norm);
    std::string out(vector.size() * sizeof(float), '\0');
    for (std::size_t i = 0; i < vector.size(); ++i) {
        const float v = norm > 0 ? static_cast<float>(vector[i] / norm) : 0.0f;
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
    }
    return out;
}

Result<Unit> add_folder(Database& db, const std::string& path) {
    auto statement = db.prepare("INSERT OR IGNORE INTO folders(path, added) VALUES (?, ?)");
    if (!statement) return statement.error();
    statement.value().bind(1, path).bind(2, now_ms());
    return statement.value().run(db, "adding the folder");
}

Result<bool> remove_folder(Database& db, const std::string& path) {
    auto statement = db.prepare("DELETE FROM folders WHERE path = ?");
    if (!statement) return statement.error();
    statement.value().bind(1, path);
    if (auto removed = statement.value().run(db, "removing the folder"); !removed) {
        return removed.error();
    }
    return db.changes() > 0;
}

Result<std::pair<Database, std::string>> start_over(const std::string& file, int busy_ms) {
    const std::vector<std::string> folders = salvage_folders(file);
    auto kept = set_aside(file);
    if (!kept) return kept.error();
    auto db = Database::open(file, busy_ms);
    if (!db) return db.error();
    for (const auto& folder : folders) {
        if (auto added = add_folder(db.value(), folder); !added) return added.error();
    }
    return std::pair<Database, std::string>(std::move(db.value()), kept.value());
}

Result<bool> remove_folder(Database& db, std::int64_t id) {
    auto statement = db.prepare("DELETE FROM folders WHERE id = ?");
    if (!statement) return statement.error();
    statement.value().bind(1, id);
    if (auto removed = statement.value().run(db, "removing the folder"); !removed) {
        return removed.error();
    }
    return db.changes() > 0;
}

Result<Progress> index_folders(Database& db, Embedder* embedder, const RunOptions& options) {
    Progress progress;
    if (options.rebuild) {
        if (auto cleared = db.exec("DELETE FROM files"); !cleared) return cleared.error();
    }
    std::set<std::int64_t> visited;
    // Folders added while this run goes on are taken in before it ends.
    for (;;) {
        auto folders = folder_rows(db);
        if (!folders) return folders.error();
        std::vector<FolderRow> todo;
        for (auto& folder : folders.value()) {
            if (!visited.count(folder.id)) todo.push_back(folder);
        }
        if (todo.empty()) break;

        std::vector<std::pair<FolderRow, std::vector<Found>>> listed;
        for (const auto& folder : todo) {
            visited.insert(folder.id);
            auto found = walk(path_from(folder.path));
            if (!found) {
                // Its files stay as they were indexed: the folder may be on a
                // drive that is only away for now.
                const std::string reason = found.error().message;
                if (auto noted = set_folder_error(db, folder.id, &reason); !noted)
                    return noted.error();
                continue;
            }
            if (auto noted = set_folder_error(db, folder.id, nullptr); !noted) return noted.error();
            progress.files_total += found.value().size();
            listed.emplace_back(folder, std::move(found.value()));
        }
        if (options.report) options.report(progress);

        for (auto& [folder, files] : listed) {
            auto known = known_files(db, folder.id);
            if (!known) return known.error();
            for (const Found& file : files) {
                if (options.stop && options.stop()) return progress;
                auto row = known.value().find(file.key);
                // A file that could not be read is tried again: what stopped
                // it (its permissions, a drive's hiccup, a program holding
                // it) seldom changes its size or date when it goes away.
                const bool same = row != known.value().end() && !row->second.failed &&
                                  row->second.size == file.size &&
                                  row->second.modified == file.modified;
                if (!same) {
                    progress.current = to_utf8_lossy(path_text(file.path.filename()));
                    const auto passages = extract(file.path, file.format);
                    if (!passages) ++progress.files_failed;
                    if (auto stored =
                            store_file(db, folder.id, file, passages, options.chunk, progress);
                        !stored) {
                        return stored.error();
                    }
                    ++progress.files_read;
                }
                if (row != known.value().end()) known.value().erase(row);
                ++progress.files_done;
                if (options.report) options.report(progress);
            }
            std::vector<std::int64_t> gone;
            for (const auto& [key, left] : known.value()) gone.push_back(left.id);
            if (auto dropped = drop_files(db, gone); !dropped) return dropped.error();
        }
    }
    progress.current.clear();
    if (embedder) {
        if (auto embedded = embed_missing(db, *embedder, options, progress); !embedded) {
            return embedded.error();
        }
    }
    if (options.report) options.report(progress);
    return progress;
}

}  // namespace orvane::documents
