#include "commands/ai/catalog.hpp"

#include <array>
#include <string_view>

#include "commands/ai/model_sources.hpp"

namespace orvane::ai {
namespace {

struct Texts {
    std::string_view id;
    std::string_view name;
    std::string_view size;
    std::string_view parameters;
    std::string_view description;
};

// The sizes are nominal (the Q4_K_M download as published); the listing
// replaces them with the measured size once a file is on disk.
constexpr std::array<Texts, 12> texts{{
    {"llama-3.1-8b", "Llama 3.1 8B Instruct", "4.9 GB", "8.0B",
     "Meta flagship open LLM, superior general reasoning, coding, and comprehension for PCs with "
     ">=8GB RAM"},
    {"deepseek-r1-8b", "DeepSeek R1 Distill Llama 8B", "4.9 GB", "8.0B",
     "DeepSeek deep thinking model with chain-of-thought mathematical reasoning, competitive with "
     "OpenAI o1"},
    {"qwen-2.5-7b", "Qwen 2.5 7B Instruct", "4.7 GB", "7.6B",
     "Alibaba premier model with industry-leading code generation and multilingual instruction "
     "adherence"},
    {"mistral-7b", "Mistral 7B Instruct v0.3", "4.4 GB", "7.2B",
     "Mistral AI highly optimized, fast and concise reasoning LLM with function calling support"},
    {"gemma-2-9b", "Gemma 2 9B Instruct", "5.5 GB", "9.2B",
     "Google high-precision reasoning model with state-of-the-art benchmark scores"},
    {"llama-3.2-3b", "Llama 3.2 3B Instruct", "2.0 GB", "3.2B",
     "Meta versatile mid-size model, great balance of intelligence and low memory footprint"},
    {"gemma-2b", "Gemma 2 2B Instruct", "1.6 GB", "2.6B",
     "Google high-performance lightweight model for general reasoning and coding"},
    {"phi-3.5-mini", "Phi 3.5 Mini Instruct", "2.2 GB", "3.8B",
     "Microsoft state-of-the-art compact reasoning model with 128k context support"},
    {"llama-3.2-1b", "Llama 3.2 1B Instruct", "780 MB", "1.2B",
     "Meta ultra-fast compact LLM, exceptional speed on CPU laptops"},
    {"deepseek-r1-1.5b", "DeepSeek R1 Distill Qwen 1.5B", "1.1 GB", "1.7B",
     "DeepSeek compact distilled model with chain-of-thought capabilities"},
    {"qwen-2.5-0.5b", "Qwen 2.5 0.5B Instruct", "390 MB", "0.5B",
     "Alibaba micro-model optimized for minimal RAM usage (sub-1GB memory footprint)"},
    {"quova-300m", "Belvora Quova 300M", "180 MB", "297M",
     "Belvora sovereign micro-model for instant queries and minimal memory systems"},
}};

// The texts live here, the download sources in the shared JSON file; both
// lists must name the same models in the same order.
constexpr bool same_models() {
    if (texts.size() != model_sources::models.size()) return false;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].id != model_sources::models[i].id) return false;
    }
    return true;
}
static_assert(same_models(), "model_sources.json and the catalog texts disagree");

}  // namespace

std::vector<OfflineModel> catalog_rows() {
    std::vector<OfflineModel> rows;
    rows.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto& text = texts[i];
        const auto& source = model_sources::models[i];
        rows.push_back(OfflineModel{
            .id = std::string(text.id),
            .name = std::string(text.name),
            .size = std::string(text.size),
            .parameters = std::string(text.parameters),
            .description = std::string(text.description),
            .installed = false,
            .filename = std::string(source.filename),
            .download_url = std::string(source.download_url),
        });
    }
    return rows;
}

}  // namespace orvane::ai
