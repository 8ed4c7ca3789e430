#pragma once

// A PDF's text, page by page: one implementation per system, chosen in CMake.

#include <filesystem>
#include <vector>

#include "base/result.hpp"
#include "documents/extract.hpp"

namespace orvane::documents {

// The pages of a file that begins as a PDF, numbered from 1, or why they
// cannot be read, in words for the user.
Result<std::vector<Passage>> pdf_pages(const std::filesystem::path& file);

}  // namespace orvane::documents
