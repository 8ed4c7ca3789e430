#pragma once

// Where the document index lives: ~/.orvane/documents/.

#include <string>

namespace orvane::documents {

std::string documents_folder();
// The SQLite database.
std::string index_file();
// The indexing run's progress record (see engine/src/documents.cpp).
std::string progress_file();
// Held by the one indexing run at a time.
std::string lock_file();

}  // namespace orvane::documents
