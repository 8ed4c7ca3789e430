#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::documents {

// A piece of a passage, by byte offsets into the passage's text.
struct Chunk {
    std::size_t start = 0;
    std::size_t end = 0;
};

struct ChunkSize {
    std::size_t target = 1200;  // bytes
    std::size_t overlap = 150;  // bytes repeated from the end of the chunk before
};

// Cuts text into chunks of about `target` bytes, each ending at a paragraph,
// sentence or word boundary where one is near, never inside a UTF-8
// character; consecutive chunks share about `overlap` bytes so that a phrase
// cut in two is whole in one of them. Blank stretches yield no chunk.
std::vector<Chunk> chunk_text(std::string_view text, ChunkSize size = {});

}  // namespace orvane::documents
