/*
 * Reshapes the raw tables in data into the header's types and looks models up by id. Chat and
 * embedding models stay in separate arrays, each with its own finder, so neither finder returns
 * the other kind. The arrays are built at compile time and have static storage, so the spans,
 * pointers and references handed out stay valid while the program runs. catalog_rows instead
 * builds owning strings on each call, straight from data.
 */
#include "models/catalog.hpp"

#include <array>

#include "models/catalog_data.hpp"

namespace orvane::models {
namespace {

constexpr std::array<CatalogModel, data::models.size()> make_catalog() {
    std::array<CatalogModel, data::models.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto& model = data::models[i];
        out[i] = {model.id, model.filename, model.download_path};
    }
    return out;
}
constexpr auto catalog = make_catalog();

constexpr std::array<EmbeddingModel, data::embedding_models.size()> make_embedding() {
    std::array<EmbeddingModel, data::embedding_models.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto& model = data::embedding_models[i];
        out[i] = {model.id, model.filename, model.download_path, model.document_prefix, model.query_prefix};
    }
    return out;
}
constexpr auto embedding = make_embedding();
// embedding_model() takes front(), which is undefined on an empty array, so an empty table has to
// stop the build.
static_assert(!embedding.empty(), "catalog.json names no embedding model");

// Drops the two prefixes so that an embedding model can be pulled through the same type as a chat
// model. It reads embedding, which must therefore be defined above it.
constexpr std::array<CatalogModel, data::embedding_models.size()> make_embedding_downloads() {
    std::array<CatalogModel, data::embedding_models.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = {embedding[i].id, embedding[i].filename, embedding[i].download_path};
    }
    return out;
}
constexpr auto embedding_downloads = make_embedding_downloads();

}  // namespace

std::string_view default_model() { return data::default_model; }
std::uint16_t engine_port() { return data::engine_port; }
std::string_view hub() { return data::hub; }
std::string_view custom_description() { return data::custom_description; }

std::span<const CatalogModel> catalog_models() { return catalog; }

// The match is exact, case included; null means no model has that id.
const CatalogModel* find_catalog_model(std::string_view id) {
    for (const auto& model : catalog) {
        if (model.id == id) return &model;
    }
    return nullptr;
}

const EmbeddingModel& embedding_model() { return embedding.front(); }
std::uint16_t embedding_port() { return data::embedding_port; }

const CatalogModel* find_embedding_model(std::string_view id) {
    for (const auto& model : embedding_downloads) {
        if (model.id == id) return &model;
    }
    return nullptr;
}

std::vector<OfflineModel> catalog_rows() {
    std::vector<OfflineModel> rows;
    rows.reserve(data::models.size());
    for (const auto& model : data::models) {
        // The hub and the path are joined with nothing between them, so the path has to bring its
        // own leading slash. No disk is looked at here, hence installed stays false.
        rows.push_back(OfflineModel{
            .id = std::string(model.id),
            .name = std::string(model.name),
            .size = std::string(model.size),
            .parameters = std::string(model.parameters),
            .description = std::string(model.description),
            .installed = false,
            .filename = std::string(model.filename),
            .download_url = std::string(data::hub) + std::string(model.download_path),
        });
    }
    return rows;
}

}  // namespace orvane::models
