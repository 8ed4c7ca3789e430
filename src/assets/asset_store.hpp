#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvane::assets {

// One file of the interface build: its absolute path ("/index.html") and its
// bytes compressed with Brotli.
struct Entry {
    std::string_view path;
    std::string_view brotli;
};

// The table generated from ui/dist at build time.
std::span<const Entry> embedded();

struct Asset {
    std::string path;  // the table key that answered
    std::string mime_type;
    std::string bytes;
};

// Percent-decodes a request path as UTF-8. A "%" not followed by two hex
// digits stays as it is; bytes that do not form UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view encoded);

// Content type of a served file: PNG and font files by their first bytes,
// everything else by the extension of the path.
std::string content_type(std::string_view path, std::string_view bytes);

class Store {
public:
    // The entries must outlive the store (the embedded table is static).
    explicit Store(std::span<const Entry> entries);

    bool contains(std::string_view path) const { return index_.contains(path); }
    std::size_t size() const { return index_.size(); }

    // The table key a request path resolves to, after the fallbacks that let
    // every unknown in-app path show the entry document; nullopt when even
    // "/index.html" is missing.
    std::optional<std::string> resolve(std::string_view request_path) const;

    // Resolves and decompresses. nullopt when nothing resolves or the entry
    // does not decompress.
    std::optional<Asset> serve(std::string_view request_path) const;

private:
    std::unordered_map<std::string_view, std::string_view> index_;
};

// Brotli-decompresses a whole buffer; nullopt on corrupt input.
std::optional<std::string> brotli_decompress(std::string_view compressed);

}  // namespace orvane::assets
