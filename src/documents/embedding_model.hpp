#pragma once

// The embedding model documents are searched with, as embedding_models.json
// describes it (a test keeps the two the same). Every C++ caller asks here:
// the engine to pull and serve it, the host to tell whether it is installed.

#include <string_view>

namespace orvane::documents {

struct EmbeddingModel {
    std::string_view id;
    std::string_view account;
    std::string_view repository;
    std::string_view filename;
    // Put before each text: this model tells a stored passage from a
    // question by them.
    std::string_view document_prefix;
    std::string_view query_prefix;
};

inline constexpr EmbeddingModel embedding_model{
    "nomic-embed-text-v1.5",      "nomic-ai",
    "nomic-embed-text-v1.5-GGUF", "nomic-embed-text-v1.5.Q4_K_M.gguf",
    "search_document: ",          "search_query: ",
};

// The loopback port the embedding server listens on, beside the chat
// model's.
inline constexpr int embedding_port = 8081;

}  // namespace orvane::documents
