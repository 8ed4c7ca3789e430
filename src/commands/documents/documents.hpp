#pragma once

// The host's document commands. The index is the engine's to build (`orvane
// index`, started detached); the host adds and removes folders, reads how
// indexing goes, and searches the index itself, in this process, because a
// search takes milliseconds and the window needs the answer before it sends
// the question.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace orvane::documents::commands {

using Json = nlohmann::ordered_json;

// Adds a folder (an absolute path to a folder that can be listed) and starts
// indexing. Replies with document_status().
Result<Json> add_document_folder(const std::string& path);
// Forgets a folder and what was indexed from it; replies with
// document_status().
Result<Json> remove_document_folder(const std::string& path);
// The same by the id document_status gives each folder: works for every
// folder listed, its path UTF-8 or not.
Result<Json> remove_document_folder(std::int64_t id);
// Starts an indexing run: one after a stopped run, or a rebuild.
Result<Json> index_documents(bool rebuild);

// {"folders": [{"id", "path" (UTF-8, U+FFFD for what is not), "files",
// "indexed", "unreadable": [{"name", "path", "reason"}], "error"}], "files", "chunks", "pages",
// "indexing": the engine's progress record (see engine/src/documents.hpp)
// or null, its state "stopped" when its process is gone,
// "embedder": {"model", "installed", "port", "query_prefix"},
// "full_text_only": true while no embedding model is installed,
// "pdf_text": whether this build reads PDFs' text,
// "damaged": why the index cannot be read when it is damaged, else null
// (the folders then empty; index_documents(true) replaces it)}.
// While folders are added and the embedding model is installed, its server
// is started when nothing listens on its port.
Result<Json> document_status();

// The best `limit` chunks for a question: [{"file", "path", "page",
// "heading", "excerpt", "text"}]. `embedding`, when given, is the question's
// vector as a JSON array of numbers, from the embedding server.
Result<Json> search_documents(const std::string& question,
                              const std::optional<std::string>& embedding,
                              std::optional<std::int64_t> limit);

inline constexpr std::int64_t max_search_limit = 20;

// A running progress record not refreshed for this long belongs to a run
// whose process is gone.
inline constexpr std::int64_t index_record_stale_ms = 10000;

}  // namespace orvane::documents::commands
