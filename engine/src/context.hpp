#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace orvane::engine {

// What the context's memory cost depends on, from a GGUF file's metadata.
struct ModelShape {
    std::uint64_t train_context = 0;  // tokens the model was trained for; 0 when unknown
    std::uint64_t layers = 0;
    std::uint64_t kv_heads = 0;
    std::uint64_t key_length = 0;    // per head
    std::uint64_t value_length = 0;  // per head
};

std::optional<ModelShape> read_model_shape(const std::filesystem::path& file);

// The context to serve with. A whole catalog model's training context would
// reserve many gigabytes of cache, so it is bounded by the model, by a ceiling
// that keeps prompts quick to process on a processor, and by half the memory
// left once the weights are loaded. Without the model's shape or the
// machine's memory: 8192.
int choose_context(const std::optional<ModelShape>& shape, std::uint64_t model_bytes,
                   std::optional<std::uint64_t> available_bytes);

inline constexpr int fallback_context = 8192;
inline constexpr int largest_context = 32768;
inline constexpr int smallest_context = 2048;

}  // namespace orvane::engine
