#include "commands/ai/models_folder.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <string_view>
#include <unordered_set>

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

// Locale-independent: the window's toolkit sets the user's locale, which
// would turn "4.7" into "4,7" through printf.
std::string fixed(double value, int decimals) {
    std::array<char, 64> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                            std::chars_format::fixed, decimals);
    return error == std::errc{} ? std::string(buffer.data(), end) : std::string("0");
}

}  // namespace

std::string models_folder() {
    return platform::join_path(platform::join_path(platform::home_folder(), ".orvane"), "models");
}

std::string get_models_directory() { return to_utf8_lossy(models_folder()); }

std::optional<std::uint64_t> model_file_size(const std::string& path) {
    const auto info = platform::file_info(path);
    if (!info.ok() || !info.value().is_regular_file || info.value().size == 0) return std::nullopt;
    return info.value().size;
}

std::string format_model_size(std::uint64_t bytes) {
    const double mebibytes = static_cast<double>(bytes) / 1048576.0;
    // The switch comes at 1000 MiB, not 1024, so a size never reads "1010 MB".
    if (mebibytes >= 1000.0) return fixed(mebibytes / 1024.0, 1) + " GB";
    return fixed(mebibytes, 0) + " MB";
}

std::vector<OfflineModel> list_offline_models() {
    const std::string folder = models_folder();
    // Creating it here lets the engine's first download and the file manager
    // find it; if it cannot be made, the listing just finds nothing.
    (void)platform::create_folders(folder);

    std::vector<OfflineModel> rows = catalog_rows();
    for (auto& row : rows) {
        if (const auto size = model_file_size(platform::join_path(folder, row.filename))) {
            row.installed = true;
            row.size = format_model_size(*size);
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
        rows.push_back(OfflineModel{
            .id = id,
            .name = id,
            .size = format_model_size(entry.size),
            .parameters = "Custom",
            .description = "Local custom GGUF model in ~/.orvane/models",
            .installed = true,
            .filename = entry.name,
            .download_url = std::nullopt,
        });
    }
    return rows;
}

Result<Unit> open_models_folder() {
    const std::string folder = models_folder();
    (void)platform::create_folders(folder);
    return platform::open_in_file_manager(folder);
}

}  // namespace orvane::ai
