#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orvane::engine {

// What identifies the file a partial download came from, kept in FILE.part.meta
// beside it: a resume continues only a file the hub still serves unchanged.
struct Validators {
    std::string etag;           // strong entity tag, quotes included
    std::string last_modified;  // HTTP date
    std::optional<uint64_t> size;
    std::string sha256;  // lower-case hex, when the hub publishes one
};

std::optional<Validators> read_validators(const std::filesystem::path& file);
// FILE.part.meta, written before the first byte of the file it describes.
bool write_validators(const std::filesystem::path& file, const Validators& v);

// A resume is safe only when the partial file can be matched to the hub's
// file by a validator the server compares for us (If-Range) and by its size.
bool resumable(const Validators& v);

}  // namespace orvane::engine
