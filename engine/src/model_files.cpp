/*
 * Turns a model id into the file on disk that holds it, or into an error worded for the user. An
 * id is checked first, then looked up in the catalogs, and only then joined to the folder, so the
 * check has to stay ahead of any path building. The folder, the id rule and the test for a present
 * file come from the models code, which works in text; path_from and path_text convert on the way
 * in and out.
 */
#include "model_files.hpp"

#include <system_error>

#include "base/text.hpp"
#include "models/folder.hpp"
#include "models/model_id.hpp"

namespace orvane::engine {
namespace fs = std::filesystem;

fs::path models_folder() { return path_from(models::models_folder()); }

bool present(const fs::path& file) { return models::model_file_size(path_text(file)).has_value(); }

const CatalogSource* find_catalog_source(std::string_view id) {
    // The documents' embedding model is pulled like a chat model, but stays
    // out of the chat catalog.
    if (const auto* model = models::find_catalog_model(id)) return model;
    return models::find_embedding_model(id);
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.append(1, '\'').append(text).append(1, '\'');
    return out;
}

Result<Unit> check_model_id(std::string_view id) {
    if (id.empty()) return Error{"the model id is empty"};
    if (!models::is_model_id(id)) {
        return Error{quoted(id) + " is not a model id (ids never contain a path)"};
    }
    return success();
}

Result<fs::path> resolve_model_file(const fs::path& folder, std::string_view id) {
    if (auto checked = check_model_id(id); !checked) return checked.error();

    std::string looked_for;
    if (const auto* source = find_catalog_source(id)) {
        fs::path file = folder / path_from(source->filename);
        if (present(file)) return file;
        // A catalog id whose own file is absent still falls through to the custom name, so the
        // error can list both.
        looked_for = std::string(source->filename) + " or ";
    }

    const std::string custom = std::string(id) + ".gguf";
    if (fs::path exact = folder / path_from(custom); present(exact)) return exact;
    // With an error_code the iterator does not throw: a folder that cannot be opened skips the
    // loop and ends as "not installed".
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = path_text(it->path().filename());
        // Equal lengths make the substr below safe. For the id abc, abc.GGUF matches, but ABC.gguf
        // does not, as the stem keeps its case.
        const bool same_stem = name.size() == custom.size() && name.compare(0, id.size(), id) == 0;
        if (same_stem && ascii_iequals(std::string_view(name).substr(id.size()), ".gguf") &&
            present(it->path())) {
            return it->path();
        }
    }
    looked_for += custom;

    return Error{
        "model " + quoted(id) + " is not installed: no " + looked_for + " in " + path_text(folder) +
        (find_catalog_source(id) ? " (download it with: orvane pull " + std::string(id) + ")"
                                 : "")};
}

}  // namespace orvane::engine
