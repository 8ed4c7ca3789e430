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

}  // namespace

std::string_view default_model() { return data::default_model; }
std::uint16_t engine_port() { return data::engine_port; }
std::string_view hub() { return data::hub; }
std::string_view custom_description() { return data::custom_description; }

std::span<const CatalogModel> catalog_models() { return catalog; }

const CatalogModel* find_catalog_model(std::string_view id) {
    for (const auto& model : catalog) {
        if (model.id == id) return &model;
    }
    return nullptr;
}

std::vector<OfflineModel> catalog_rows() {
    std::vector<OfflineModel> rows;
    rows.reserve(data::models.size());
    for (const auto& model : data::models) {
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
