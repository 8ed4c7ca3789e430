#include "documents/extract.hpp"

#include <system_error>

#include "base/file_path.hpp"
#include "base/text.hpp"
#include "documents/pdf.hpp"
#include "platform/platform.hpp"

namespace orvane::documents {
namespace fs = std::filesystem;
namespace {

std::string megabytes(std::uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MB"; }

Result<std::string> read_bytes(const fs::path& file) { return platform::read_file(path_text(file)); }

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (const unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xc0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

// The file's first bytes, which every PDF begins with.
Result<Unit> check_pdf_head(const fs::path& file) {
    auto bytes = platform::read_file(path_text(file), 5);
    if (!bytes) return bytes.error();
    if (!bytes.value().starts_with("%PDF-")) return Error{"is not a PDF (it does not begin as one)"};
    return success();
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<Format> format_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string extension = ascii_lower(name.substr(dot + 1));
    if (extension == "txt" || extension == "text") return Format::text;
    if (extension == "md" || extension == "markdown") return Format::markdown;
    if (extension == "pdf") return Format::pdf;
    return std::nullopt;
}

Result<std::string> decode_text(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    // A NUL early on: a binary file that only has a text file's name.
    if (bytes.substr(0, 8192).find('\0') != std::string_view::npos) {
        return Error{"is not text (it holds binary data)"};
    }
    if (is_valid_utf8(bytes)) return std::string(bytes);
    // Older files in a single-byte code page: every byte is a character.
    return latin1_to_utf8(bytes);
}

std::vector<Passage> markdown_sections(std::string_view text) {
    std::vector<Passage> sections(1);
    bool fenced = false;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        const std::string_view bare = trim(line);
        if (bare.starts_with("```") || bare.starts_with("~~~")) fenced = !fenced;
        std::size_t level = 0;
        while (!fenced && level < line.size() && line[level] == '#') ++level;
        if (level >= 1 && level <= 6 && (level == line.size() || line[level] == ' ')) {
            std::string_view heading = trim(line.substr(level));
            while (!heading.empty() && heading.back() == '#') heading.remove_suffix(1);
            Passage next;
            next.heading = std::string(trim(heading));
            sections.push_back(std::move(next));
        }
        sections.back().text.append(line).push_back('\n');
        at = end + 1;
    }
    std::erase_if(sections, [](const Passage& p) { return trim(p.text).empty(); });
    return sections;
}

Result<std::vector<Passage>> extract(const fs::path& file, Format format) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error) return Error{"cannot be read: " + error.message()};
    if (size > largest_document) {
        return Error{"is larger than " + megabytes(largest_document) + " (" + megabytes(size) +
                     "), the most a document may be"};
    }
    if (format == Format::pdf) {
        if (auto head = check_pdf_head(file); !head) return head.error();
        return pdf_pages(file);
    }

    auto bytes = read_bytes(file);
    if (!bytes) return bytes.error();
    auto text = decode_text(bytes.value());
    if (!text) return text.error();
    if (format == Format::markdown) return markdown_sections(text.value());
    std::vector<Passage> whole(1);
    whole[0].text = std::move(text.value());
    return whole;
}

}  // namespace orvane::documents
