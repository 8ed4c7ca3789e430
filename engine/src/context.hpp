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

enum class ContextMemory { full, compact };

// Bytes the context keeps per key or value element: a 16-bit float, or an
// 8-bit block of 32 values with its 16-bit scale (34 bytes).
inline constexpr double element_bytes(ContextMemory memory) {
    return memory == ContextMemory::compact ? 34.0 / 32.0 : 2.0;
}

// Whether the server can keep this model's context in 8-bit blocks: each
// head's keys and values must divide into whole blocks of 32, and a model
// whose shape cannot be read is not risked (the server would not start).
inline bool takes_compact_context(const std::optional<ModelShape>& shape) {
    return shape && shape->key_length % 32 == 0 && shape->value_length % 32 == 0;
}

std::optional<ModelShape> read_model_shape(const std::filesystem::path& file);

// The context to serve with. A whole catalog model's training context would
// reserve many gigabytes of cache, so it is bounded by the model, by a ceiling
// that keeps prompts quick to process on a processor, and by half the memory
// left once the weights are loaded. Without the model's shape or the
// machine's memory: 8192.
int choose_context(const std::optional<ModelShape>& shape, std::uint64_t model_bytes,
                   std::optional<std::uint64_t> available_bytes,
                   ContextMemory memory = ContextMemory::full);

inline constexpr int fallback_context = 8192;
inline constexpr int largest_context = 32768;
inline constexpr int smallest_context = 2048;

}  // namespace orvane::engine
