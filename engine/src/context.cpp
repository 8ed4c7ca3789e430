/*
 * Reads a model's dimensions from the metadata at the head of a GGUF file and turns them, with the
 * memory at hand, into a context length. The metadata has no index, so read_model_shape walks the
 * entries in file order, and Reader must consume each value exactly for the next key to be found.
 * Whatever cannot be read ends the walk without a shape, and choose_context answers a missing
 * shape with the fixed fallback.
 */
#include "context.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

namespace orvane::engine {
namespace {

// GGUF metadata value types.
enum : std::uint32_t {
    // The numbers are the file format's own, from 0 to 12, and they also index the size table in
    // value(), so the order must not change.
    u8 = 0, i8, u16, i16, u32, i32, f32, boolean, string, array, u64, i64, f64,
};

// A forward-only reader. After a failed read the stream stays failed and later reads fail too, so
// a file that could not be opened shows up at the first read.
class Reader {
public:
    explicit Reader(const std::filesystem::path& file) : in_(file, std::ios::binary) {}

    template <typename T>
    bool read(T& value) {
        // The bytes are copied as they lie in the file, so the file's byte order has to be the
        // machine's.
        return static_cast<bool>(in_.read(reinterpret_cast<char*>(&value), sizeof value));
    }
    bool read_string(std::string& text) {
        std::uint64_t length = 0;
        // The length is checked before the resize, so a damaged file cannot demand a huge
        // allocation: the limit is 1 MiB.
        if (!read(length) || length > (1u << 20)) return false;
        text.resize(length);
        return static_cast<bool>(in_.read(text.data(), static_cast<std::streamsize>(length)));
    }
    bool skip(std::uint64_t bytes) {
        return static_cast<bool>(in_.seekg(static_cast<std::streamoff>(bytes), std::ios::cur));
    }
    // A scalar as an unsigned number, or skips a value of any other type.
    bool value(std::uint32_t type, std::optional<std::uint64_t>& number) {
        switch (type) {
            case u8: case i8: case boolean: return scalar<std::uint8_t>(number);
            case u16: case i16: return scalar<std::uint16_t>(number);
            case u32: case i32: return scalar<std::uint32_t>(number);
            case u64: case i64: return scalar<std::uint64_t>(number);
            case f32: return skip(4);
            case f64: return skip(8);
            case string: {
                std::uint64_t length = 0;
                return read(length) && skip(length);
            }
            case array: {
                std::uint32_t item = 0;
                std::uint64_t count = 0;
                if (!read(item) || !read(count)) return false;
                static constexpr std::uint64_t sizes[] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
                // Items of fixed size are passed in one seek: 32,000 f32 values are 128,000 bytes.
                // Strings and nested arrays have size 0 in the table and are walked one by one, as
                // each carries its own length.
                if (item < std::size(sizes) && sizes[item] > 0) return skip(count * sizes[item]);
                std::optional<std::uint64_t> ignored;
                for (std::uint64_t i = 0; i < count; ++i) {
                    if (!value(item, ignored)) return false;
                }
                return true;
            }
            // The length of an unknown type is unknown too, so the next key could not be found.
            default: return false;
        }
    }

private:
    template <typename T>
    bool scalar(std::optional<std::uint64_t>& number) {
        T value{};
        if (!read(value)) return false;
        // Signed types are read as unsigned ones of the same width: an i32 of -1 arrives as
        // 4294967295.
        number = value;
        return true;
    }
    std::ifstream in_;
};

}  // namespace

std::optional<ModelShape> read_model_shape(const std::filesystem::path& file) {
    Reader reader(file);
    char magic[4];
    std::uint32_t version = 0;
    std::uint64_t tensors = 0, entries = 0;
    // The tensor count is read only to reach the entry count behind it. Both are read as 64-bit
    // numbers, a layout that starts with version 2.
    if (!reader.read(magic) || std::memcmp(magic, "GGUF", 4) != 0 || !reader.read(version) ||
        version < 2 || !reader.read(tensors) || !reader.read(entries)) {
        return std::nullopt;
    }
    std::string architecture;
    std::uint64_t embedding = 0, heads = 0;
    ModelShape shape;
    for (std::uint64_t i = 0; i < entries; ++i) {
        std::string key;
        std::uint32_t type = 0;
        if (!reader.read_string(key) || !reader.read(type)) return std::nullopt;
        if (key == "general.architecture" && type == string) {
            if (!reader.read_string(architecture)) return std::nullopt;
            continue;
        }
        std::optional<std::uint64_t> number;
        if (!reader.value(type, number)) return std::nullopt;
        // Keys carry the architecture as a prefix, as in "llama.block_count", so entries that come
        // before the architecture is known are passed over.
        if (!number || architecture.empty() || key.rfind(architecture + ".", 0) != 0) continue;
        const std::string name = key.substr(architecture.size() + 1);
        if (name == "context_length") shape.train_context = *number;
        if (name == "block_count") shape.layers = *number;
        if (name == "embedding_length") embedding = *number;
        if (name == "attention.head_count") heads = *number;
        if (name == "attention.head_count_kv") shape.kv_heads = *number;
        if (name == "attention.key_length") shape.key_length = *number;
        if (name == "attention.value_length") shape.value_length = *number;
    }
    // Without a single number for the key and value heads, each attention head is taken to have
    // its own.
    if (shape.kv_heads == 0) shape.kv_heads = heads;
    // An embedding of 2048 over 32 heads gives 64 per head, used where the file states no length.
    const std::uint64_t head_size = heads > 0 ? embedding / heads : 0;
    if (shape.key_length == 0) shape.key_length = head_size;
    if (shape.value_length == 0) shape.value_length = head_size;
    // These would make the cost per token zero. An unknown training context is accepted and stays
    // 0.
    if (shape.layers == 0 || shape.kv_heads == 0 || shape.key_length == 0) return std::nullopt;
    return shape;
}

// With 32 layers, 8 heads and lengths of 128 and 128, a token takes 65,536 elements, or 131,072
// bytes in full precision. If 6 GiB are left after the weights, half of that holds 24,576 tokens.
// Compact memory would hold 46,260, which the ceiling cuts to 32,768.
int choose_context(const std::optional<ModelShape>& shape, std::uint64_t model_bytes,
                   std::optional<std::uint64_t> available_bytes, ContextMemory memory) {
    if (!shape || !available_bytes) return fallback_context;
    // The cache holds a key and a value per layer and head.
    const auto per_token = static_cast<std::uint64_t>(
        element_bytes(memory) *
        static_cast<double>(shape->layers * shape->kv_heads * (shape->key_length + shape->value_length)));
    // Compared first because the numbers are unsigned: a model larger than the memory would
    // otherwise wrap to a huge spare.
    const std::uint64_t spare = *available_bytes > model_bytes ? *available_bytes - model_bytes : 0;
    std::uint64_t context = per_token > 0 ? spare / 2 / per_token : 0;
    context = std::min<std::uint64_t>(context, largest_context);
    if (shape->train_context > 0) context = std::min(context, shape->train_context);
    context -= context % 1024;
    // Applied after the rounding, which turns anything below 1024 into 0: a model trained for 512
    // tokens still gets 512. With no memory to spare, a larger model gets 2048.
    const std::uint64_t floor =
        shape->train_context > 0 ? std::min<std::uint64_t>(smallest_context, shape->train_context)
                                 : smallest_context;
    return static_cast<int>(std::max(context, floor));
}

}  // namespace orvane::engine
