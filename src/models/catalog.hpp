#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::models {

// The model every start serves and every picker falls back to.
std::string_view default_model();

// The loopback port the engine serves on.
std::uint16_t engine_port();

// Where catalog models are downloaded from; their paths are below it.
std::string_view hub();

// The description of a GGUF file the user put in the models folder.
std::string_view custom_description();

// One catalog model as the engine needs it.
struct CatalogModel {
    std::string_view id;
    std::string_view filename;
    std::string_view download_path;  // below the hub: /account/repository/resolve/main/filename
};

// The recommended models, in the catalog's order.
std::span<const CatalogModel> catalog_models();
const CatalogModel* find_catalog_model(std::string_view id);

// A model that turns text into vectors, for searching the user's documents:
// pulled and served like the others, never offered for chat.
struct EmbeddingModel {
    std::string_view id;
    std::string_view filename;
    std::string_view download_path;
    // Put before each text: this model tells a stored passage from a question
    // by them.
    std::string_view document_prefix;
    std::string_view query_prefix;
};

// The one documents are searched with, and the loopback port it is served on.
const EmbeddingModel& embedding_model();
std::uint16_t embedding_port();

// An embedding model of the catalog, as a model the engine can pull.
const CatalogModel* find_embedding_model(std::string_view id);

// One row of the model listing: a catalog model, or a GGUF file the user put
// in the models folder ("custom").
struct OfflineModel {
    std::string id;
    std::string name;
    std::string size;
    std::string parameters;
    std::string description;
    bool installed = false;
    std::string filename;
    std::optional<std::string> download_url;  // none for custom models
};

// The recommended models in display order, none installed, each with its
// nominal size. Built afresh on every call.
std::vector<OfflineModel> catalog_rows();

}  // namespace orvane::models
