// The context `serve` asks llama-server for, from the model file and the memory.
#include "context.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace orvane::engine;

namespace {

constexpr std::uint64_t GiB = 1ull << 30;

// A GGUF header with the given metadata and no tensors.
class GgufWriter {
public:
    GgufWriter& u32(const std::string& key, std::uint32_t value) {
        key_of(key, 4);
        put(value);
        ++entries_;
        return *this;
    }
    GgufWriter& str(const std::string& key, const std::string& value) {
        key_of(key, 8);
        text(value);
        ++entries_;
        return *this;
    }
    GgufWriter& strings(const std::string& key, int count) {
        key_of(key, 9);
        put(std::uint32_t{8});
        put(std::uint64_t(count));
        for (int i = 0; i < count; ++i) text("t" + std::to_string(i));
        ++entries_;
        return *this;
    }
    void write(const fs::path& file) const {
        std::string out = "GGUF";
        auto add = [&](auto v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
        add(std::uint32_t{3});
        add(std::uint64_t{0});
        add(entries_);
        std::ofstream(file, std::ios::binary) << out << body_;
    }

private:
    template <typename T>
    void put(T v) {
        body_.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    void text(const std::string& s) {
        put(std::uint64_t(s.size()));
        body_ += s;
    }
    void key_of(const std::string& key, std::uint32_t type) {
        text(key);
        put(type);
    }
    std::string body_;
    std::uint64_t entries_ = 0;
};

TEST(ServedContext, ReadsTheShapeOfTheModelPastValuesItSkips) {
    const fs::path file = fs::temp_directory_path() / "orvane-context-test.gguf";
    GgufWriter()
        .str("general.architecture", "llama")
        .strings("tokenizer.ggml.tokens", 300)
        .u32("llama.context_length", 131072)
        .u32("llama.embedding_length", 4096)
        .u32("llama.block_count", 32)
        .u32("llama.attention.head_count", 32)
        .u32("llama.attention.head_count_kv", 8)
        .write(file);
    const auto shape = read_model_shape(file);
    fs::remove(file);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->train_context, 131072u);
    EXPECT_EQ(shape->layers, 32u);
    EXPECT_EQ(shape->kv_heads, 8u);
    EXPECT_EQ(shape->key_length, 128u);
    EXPECT_EQ(shape->value_length, 128u);

    const fs::path not_gguf = fs::temp_directory_path() / "orvane-context-test.txt";
    std::ofstream(not_gguf) << "<html>";
    EXPECT_FALSE(read_model_shape(not_gguf));
    fs::remove(not_gguf);
}

TEST(ServedContext, IsBoundedByTheModelTheMemoryAndACeiling) {
    // An 8B model of 4.9 GB: 128 KiB of cache per token.
    const ModelShape large{131072, 32, 8, 128, 128};
    const std::uint64_t weights = 4900ull * 1000 * 1000;
    struct Case {
        const char* name;
        std::optional<ModelShape> shape;
        std::uint64_t model_bytes;
        std::optional<std::uint64_t> available;
        int context;
        ContextMemory memory = ContextMemory::full;
    };
    const Case cases[] = {
        {"plenty of memory: the ceiling", large, weights, 32 * GiB, 32768},
        {"8 GiB free: half of what the weights leave", large, weights, 8 * GiB, 13312},
        {"8 GiB free, 8-bit context: nearly twice as many tokens", large, weights, 8 * GiB, 25600,
         ContextMemory::compact},
        {"less free than the weights: the floor", large, weights, 4 * GiB, 2048},
        {"a model trained for less", ModelShape{4096, 16, 4, 64, 64}, 100 << 20, 32 * GiB, 4096},
        {"a model trained for less than the floor", ModelShape{1024, 2, 2, 16, 16}, 1 << 20, 32 * GiB, 1024},
        {"a model whose shape is unknown", std::nullopt, weights, 32 * GiB, 8192},
        {"memory that cannot be read", large, weights, std::nullopt, 8192},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_context(c.shape, c.model_bytes, c.available, c.memory), c.context) << c.name;
    }
}

TEST(ServedContext, IsKeptIn8BitsOnlyWhereTheHeadsDivideIntoBlocks) {
    EXPECT_TRUE(takes_compact_context(ModelShape{8192, 32, 8, 128, 128}));
    EXPECT_TRUE(takes_compact_context(ModelShape{8192, 2, 2, 32, 32}));
    EXPECT_FALSE(takes_compact_context(ModelShape{8192, 2, 4, 16, 16}));
    EXPECT_FALSE(takes_compact_context(ModelShape{8192, 32, 32, 96, 80}));
    EXPECT_FALSE(takes_compact_context(std::nullopt));
}

}  // namespace
