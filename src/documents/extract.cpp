#include "documents/extract.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include "base/text.hpp"

namespace orvane::documents {
namespace fs = std::filesystem;
namespace {

std::string megabytes(std::uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MB"; }

Result<std::string> read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Error{std::string("cannot be opened: ") + std::strerror(errno)};
    std::string bytes;
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (!error) bytes.reserve(size);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return Error{std::string("cannot be read: ") + std::strerror(errno)};
    return bytes;
}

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

// Poppler reports every damaged object on standard error; what matters
// reaches the user as the file's reason instead.
void quiet(const std::string&, void*) {}

Result<std::vector<Passage>> pdf_pages(const fs::path& file) {
    static const bool silenced = (poppler::set_debug_error_function(quiet, nullptr), true);
    (void)silenced;
    {
        std::ifstream probe(file, std::ios::binary);
        if (!probe) return Error{std::string("cannot be opened: ") + std::strerror(errno)};
        char head[5] = {};
        probe.read(head, 5);
        if (probe.gcount() < 5 || std::memcmp(head, "%PDF-", 5) != 0) {
            return Error{"is not a PDF (it does not begin as one)"};
        }
    }
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(file.string()));
    if (!document) return Error{"is a damaged PDF that cannot be read"};
    if (document->is_locked()) return Error{"is a PDF protected by a password"};
    std::vector<Passage> pages;
    const int count = document->pages();
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<poppler::page> page(document->create_page(i));
        if (!page) continue;
        const poppler::byte_array utf8 = page->text().to_utf8();
        Passage passage;
        passage.page = i + 1;
        passage.text = to_utf8_lossy(std::string_view(utf8.data(), utf8.size()));
        pages.push_back(std::move(passage));
    }
    return pages;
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
    if (format == Format::pdf) return pdf_pages(file);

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
