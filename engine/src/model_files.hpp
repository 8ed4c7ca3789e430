#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/file_path.hpp"
#include "base/result.hpp"
#include "models/catalog.hpp"

namespace orvane::engine {

using CatalogSource = models::CatalogModel;

// The host's own models folder, by the host's own rule, so that what `pull`
// writes is what the host lists.
std::filesystem::path models_folder();

// Whether a model file is on disk, counted as the host's listing counts it.
bool present(const std::filesystem::path& file);

const CatalogSource* find_catalog_source(std::string_view id);

// 'text', for messages that name what the user typed.
std::string quoted(std::string_view text);

// The model id rule (models/model_id.hpp), with the reason a refused id is
// no id.
Result<Unit> check_model_id(std::string_view id);

// The file `serve` loads for an id: the catalog's file when it is present,
// else a custom <id>.gguf (extension in any letter case, as the host's
// listing counts it). The error names what was looked for.
Result<std::filesystem::path> resolve_model_file(const std::filesystem::path& folder,
                                                 std::string_view id);

}  // namespace orvane::engine
