#include "asset_store.hpp"

#include <brotli/decode.h>

#include <array>
#include <cstdint>

#include "base/text.hpp"

namespace orvane::assets {

namespace {

bool starts_with_bytes(std::string_view bytes, std::string_view magic) {
    return bytes.substr(0, magic.size()) == magic;
}

std::string_view extension_of(std::string_view path) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    return path.substr(dot);
}

}  // namespace

std::string percent_decode_lossy(std::string_view encoded) {
    std::string raw;
    raw.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size()) {
            const int hi = hex_digit(encoded[i + 1]);
            const int lo = hex_digit(encoded[i + 2]);
            if (hi >= 0 && lo >= 0) {
                raw.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        raw.push_back(encoded[i]);
    }

    return to_utf8_lossy(raw);
}

std::string content_type(std::string_view path, std::string_view bytes) {
    using namespace std::string_view_literals;
    if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (starts_with_bytes(bytes, "wOFF"sv) || starts_with_bytes(bytes, "wOF2"sv))
        return "application/font-woff";
    if (starts_with_bytes(bytes, "\x00\x01\x00\x00"sv) || starts_with_bytes(bytes, "true"sv) ||
        starts_with_bytes(bytes, "OTTO"sv))
        return "application/font-sfnt";

    const std::string ext = ascii_lower(extension_of(path));
    if (ext == ".html" || ext == ".htm") return "text/html";
    if (ext == ".js" || ext == ".mjs") return "text/javascript";
    if (ext == ".css") return "text/css";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".ico") return "image/vnd.microsoft.icon";
    if (ext == ".json" || ext == ".map") return "application/json";
    if (ext == ".png") return "image/png";
    if (ext == ".woff" || ext == ".woff2") return "application/font-woff";
    if (ext == ".ttf") return "application/font-sfnt";
    if (ext == ".txt") return "text/plain";
    return "application/octet-stream";
}

Store::Store(std::span<const Entry> entries) {
    for (const Entry& e : entries) index_.emplace(e.path, e.brotli);
}

std::optional<std::string> Store::resolve(std::string_view request_path) const {
    if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
    std::string path = percent_decode_lossy(request_path);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }

    const std::string key = "/" + path;
    for (const std::string& candidate :
         {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        if (index_.contains(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<Asset> Store::serve(std::string_view request_path) const {
    auto key = resolve(request_path);
    if (!key) return std::nullopt;
    auto bytes = brotli_decompress(index_.find(*key)->second);
    if (!bytes) return std::nullopt;
    std::string type = content_type(*key, *bytes);
    return Asset{std::move(*key), std::move(type), std::move(*bytes)};
}

std::optional<std::string> brotli_decompress(std::string_view compressed) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    std::array<std::uint8_t, 64 * 1024> buffer{};
    std::size_t available_in = compressed.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = buffer.size();
        std::uint8_t* next_out = buffer.data();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    return out;
}

}  // namespace orvane::assets
