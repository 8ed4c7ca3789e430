#pragma once

// The text of one document, in the pieces a source is named by: a PDF's
// pages, a Markdown file's sections, a plain text file whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace orvane::documents {

enum class Format { text, markdown, pdf };

// By extension, in any letter case: .txt .text .md .markdown .pdf. Other
// files are not documents and are never opened.
std::optional<Format> format_of(std::string_view file_name);

struct Passage {
    int page = 0;         // 1-based for a PDF, else 0
    std::string heading;  // a Markdown section's heading, else empty
    std::string text;     // UTF-8
};

// Whether this build reads a PDF's text itself. Where it does not, a PDF is
// listed with the reason, and every run tries it again.
extern const bool reads_pdf_text;

// Files larger than this are listed as unreadable instead of read.
inline constexpr std::uint64_t largest_document = 100ull * 1024 * 1024;

// The passages of a file, or why it cannot be read, in words for the user.
Result<std::vector<Passage>> extract(const std::filesystem::path& file, Format format);

// Exposed for tests: the same rules on text already read.
std::vector<Passage> markdown_sections(std::string_view text);
Result<std::string> decode_text(std::string_view bytes);

}  // namespace orvane::documents
