#include "commands/ai/model_listing.hpp"

#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/text.hpp"
#include "models/folder.hpp"
#include "models/size_text.hpp"
#include "platform/platform.hpp"

namespace orvane::ai {
namespace {

// Where the last extension starts ("." included), or nothing for names that
// have none: no ".", or a single leading "." (".gguf" is a hidden file with
// no extension), or "..".
std::optional<std::size_t> last_extension(std::string_view name) {
    if (name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return dot;
}

}  // namespace

std::string get_models_directory() { return to_utf8_lossy(models::models_folder()); }

std::vector<models::OfflineModel> list_offline_models() {
    const std::string folder = models::models_folder();
    // Creating it here lets the engine's first download and the file manager
    // find it; if it cannot be made, the listing just finds nothing.
    (void)platform::create_folders(folder);

    std::vector<models::OfflineModel> rows = models::catalog_rows();
    for (auto& row : rows) {
        if (const auto size = models::model_file_size(platform::join_path(folder, row.filename))) {
            row.installed = true;
            row.size = models::format_model_size(*size);
        }
    }

    auto entries = platform::list_folder(folder);
    if (!entries.ok()) return rows;
    // Every name already listed, in ASCII lower case: a folder of many
    // files must not cost a comparison with every earlier row.
    std::unordered_set<std::string> listed;
    for (const auto& row : rows) listed.insert(ascii_lower(row.filename));
    for (const auto& entry : entries.value()) {
        if (!entry.is_regular_file) continue;
        const auto dot = last_extension(entry.name);
        if (!dot || ascii_lower(std::string_view(entry.name).substr(*dot + 1)) != "gguf") continue;
        if (!listed.insert(ascii_lower(entry.name)).second) continue;

        const std::string id = entry.name.substr(0, *dot);
        rows.push_back(models::OfflineModel{
            .id = id,
            .name = id,
            .size = models::format_model_size(entry.size),
            .parameters = "Custom",
            .description = std::string(models::custom_description()),
            .installed = true,
            .filename = entry.name,
            .download_url = std::nullopt,
        });
    }
    return rows;
}

Result<Unit> open_models_folder() {
    const std::string folder = models::models_folder();
    (void)platform::create_folders(folder);
    return platform::open_in_file_manager(folder);
}

}  // namespace orvane::ai
