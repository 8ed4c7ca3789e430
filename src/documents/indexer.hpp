#pragma once

// Brings the index up to date with the chosen folders: new and changed files
// are read and chunked, removed ones dropped, the rest left alone. Each file
// is replaced in one transaction, so a run stopped at any point leaves a
// readable index in which every file is either as before or complete, and
// the next run does what is left.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "documents/chunk.hpp"
#include "documents/database.hpp"

namespace orvane::documents {

// Turns texts into vectors: the embedding server, or a stand-in in tests.
class Embedder {
public:
    virtual ~Embedder() = default;
    // Names the model; vectors of another model are never mixed with its own.
    virtual std::string model() const = 0;
    // One vector per text, in order, or why there are none.
    virtual Result<std::vector<std::vector<float>>> embed(
        const std::vector<std::string>& texts) = 0;
};

struct Progress {
    std::uint64_t files_total = 0;   // documents found in the folders
    std::uint64_t files_done = 0;    // of those, looked at in this run
    std::uint64_t files_read = 0;    // read (again) in this run
    std::uint64_t files_failed = 0;  // could not be read
    std::uint64_t pages = 0;         // pages read in this run (see page_bytes)
    std::uint64_t chunks = 0;        // chunks written in this run
    std::uint64_t embedded = 0;      // chunks given a vector in this run
    std::string current;             // the file being read, UTF-8
    std::string embedder_error;      // why vectors are missing, when they are
};

// A text file's "page", for the page counts of text and Markdown files.
inline constexpr std::uint64_t page_bytes = 3000;

struct RunOptions {
    bool rebuild = false;  // forget every file first
    ChunkSize chunk;
    std::size_t embed_batch = 16;
    // Asked between files; true ends the run early (as a kill would).
    std::function<bool()> stop;
    std::function<void(const Progress&)> report;
};

Result<Progress> index_folders(Database& db, Embedder* embedder, const RunOptions& options = {});

// Folder rows, for the host and the engine alike. The path is stored as
// given, made absolute; adding one already there changes nothing.
Result<Unit> add_folder(Database& db, const std::string& path);
// Removes the folder and everything indexed from it; false when it was not
// there.
Result<bool> remove_folder(Database& db, const std::string& path);
// The same by the folder's id: what the page names a folder by, since a
// path that is not UTF-8 cannot travel to it and back unchanged.
Result<bool> remove_folder(Database& db, std::int64_t id);

// For an index that is damaged: moves it aside (see set_aside) and makes a
// new one at `file` holding the folders it still names, to be indexed anew.
// Returns the new index and where the damaged one was kept.
Result<std::pair<Database, std::string>> start_over(const std::string& file, int busy_ms);

// Little-endian float32, scaled to unit length.
std::string pack_vector(const std::vector<float>& vector);

}  // namespace orvane::documents
