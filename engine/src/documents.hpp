#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace orvane::engine {

struct IndexCommand {
    bool rebuild = false;
    // The embedding model; absent: the catalog's, when it is installed.
    std::optional<std::string> embed_model;
    std::optional<int> embed_port;
    bool text_only = false;  // no vectors, whatever is installed
    // Folders added before the run (the host adds its own itself).
    std::vector<std::string> add;
};

// `orvane index`: brings ~/.orvane/documents/index.sqlite3 up to date with
// the folders the host added, keeping its progress in index.json beside it:
// a JSON object with "state" ("running", "done" or "failed"), "pid",
// "started" and "updated" (milliseconds since the epoch; rewritten at least
// every two seconds while running), "files_total", "files_done",
// "files_failed", "pages", "chunks", "embedded", "current" (the file being
// read, or null), "embedder" (the model giving vectors, or null),
// "embedder_error" (why there are none, or null) and "error" (null unless
// failed). One run at a time: a second waits for the first to end, then
// does what is left.
Result<Unit> index_documents(const IndexCommand& command);

// `orvane search`: the best chunks for a question, one JSON object a line.
Result<Unit> search_documents(std::string_view question, int limit, const IndexCommand& command);

// The two commands from their arguments (after the command's name): nothing
// when the arguments are not theirs (the caller shows the usage).
std::optional<Result<Unit>> run_index(const std::vector<std::string_view>& args);
std::optional<Result<Unit>> run_search(const std::vector<std::string_view>& args);

}  // namespace orvane::engine
