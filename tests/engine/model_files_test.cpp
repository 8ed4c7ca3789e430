// Which file `serve` loads for an id: the ones the host lists as installed.
#include "model_files.hpp"
#include "pull.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>  // mkdtemp

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using orvane::engine::resolve_model_file;

namespace {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "orvane-models-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path_ / name, std::ios::binary) << bytes;
    }

private:
    fs::path path_;
};

TEST(ModelFiles, ResolvesIdsToFilesTheListingCountsAsInstalled) {
    TempFolder folder;
    folder.write("gemma-2-2b-it-Q4_K_M.gguf", "GGUF");
    folder.write("Custom.GGUF", "GGUF");
    folder.write("qwen-2.5-7b.gguf", "GGUF");
    folder.write("llama-3.2-1b.gguf", "GGUF");
    folder.write("Llama-3.2-1B-Instruct-Q4_K_M.gguf", "");

    struct Case {
        const char* id;
        const char* file;  // nullptr: not installed
    } cases[] = {
        {"gemma-2b", "gemma-2-2b-it-Q4_K_M.gguf"},
        {"Custom", "Custom.GGUF"},
        // A catalog id whose catalog file is absent, present as a custom file.
        {"qwen-2.5-7b", "qwen-2.5-7b.gguf"},
        // An empty catalog file is not installed; the custom one is used.
        {"llama-3.2-1b", "llama-3.2-1b.gguf"},
        {"mistral-7b", nullptr},
        {"custom", nullptr},
    };
    for (const auto& c : cases) {
        auto resolved = resolve_model_file(folder.path(), c.id);
        if (c.file) {
            ASSERT_TRUE(resolved.ok()) << c.id << ": " << resolved.error().message;
            EXPECT_EQ(resolved.value(), folder.path() / c.file) << c.id;
        } else {
            EXPECT_FALSE(resolved.ok()) << c.id;
        }
    }
}

TEST(ModelFiles, TheDocumentsEmbeddingModelIsPulledAndServedLikeACatalogModel) {
    const auto address = orvane::engine::download_address("nomic-embed-text-v1.5");
    ASSERT_TRUE(address) << address.error().message;
    EXPECT_EQ(address.value(), std::string(orvane::models::hub()) +
                                   "/nomic-ai/nomic-embed-text-v1.5-GGUF/resolve/main/"
                                   "nomic-embed-text-v1.5.Q4_K_M.gguf");
    TempFolder folder;
    folder.write("nomic-embed-text-v1.5.Q4_K_M.gguf", "GGUF");
    const auto file = resolve_model_file(folder.path(), "nomic-embed-text-v1.5");
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(file.value().filename(), "nomic-embed-text-v1.5.Q4_K_M.gguf");
}

}  // namespace
