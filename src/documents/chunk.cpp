#include "documents/chunk.hpp"

#include <algorithm>

namespace orvane::documents {
namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

std::size_t char_boundary(std::string_view text, std::size_t at) {
    while (at > 0 && at < text.size() && continuation(text[at])) --at;
    return at;
}

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// The best place to end a chunk that may end anywhere in [low, high]: after
// a blank line, else after a sentence, else after a space, else `high`.
std::size_t cut_point(std::string_view text, std::size_t low, std::size_t high) {
    const std::string_view window = text.substr(low, high - low);
    if (auto at = window.rfind("\n\n"); at != std::string_view::npos) return low + at + 2;
    for (std::size_t i = window.size(); i-- > 1;) {
        const char c = window[i - 1];
        if ((c == '.' || c == '?' || c == '!') && (window[i] == ' ' || window[i] == '\n')) {
            return low + i + 1;
        }
    }
    if (auto at = window.find_last_of(" \n\t"); at != std::string_view::npos) return low + at + 1;
    return char_boundary(text, high);
}

}  // namespace

std::vector<Chunk> chunk_text(std::string_view text, ChunkSize size) {
    std::vector<Chunk> chunks;
    const std::size_t target = std::max<std::size_t>(size.target, 16);
    const std::size_t overlap = std::min(size.overlap, target / 2);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.size();
        if (text.size() - start > target + target / 4) {
            end = cut_point(text, start + target / 2, start + target);
            if (end <= start) end = char_boundary(text, start + target);
        }
        if (!blank(text.substr(start, end - start))) chunks.push_back({start, end});
        if (end >= text.size()) break;
        // Back by the overlap, to the start of a word.
        std::size_t next = end > overlap ? end - overlap : end;
        if (next <= start) next = end;
        if (next < end) {
            const auto space = text.substr(next, end - next).find_first_of(" \n\t");
            next = space == std::string_view::npos ? end : next + space + 1;
        }
        const std::size_t previous = start;
        start = char_boundary(text, next);
        // Always forward, whatever the boundaries were.
        if (start <= previous) start = end;
    }
    return chunks;
}

}  // namespace orvane::documents
