/*
 * Derives the engine's folders from the home folder and decides whether a model file counts as
 * present.
 */
#include "models/folder.hpp"

#include "platform/platform.hpp"

namespace orvane::models {

std::string orvane_folder() { return platform::join_path(platform::home_folder(), ".orvane"); }

std::string models_folder() { return platform::join_path(orvane_folder(), "models"); }

std::optional<std::uint64_t> model_file_size(const std::string& path) {
    const auto info = platform::file_info(path);
    // A failed lookup reads the same as a missing file; ok() is tested first because value() needs
    // a result.
    if (!info.ok() || !info.value().is_regular_file || info.value().size == 0) return std::nullopt;
    return info.value().size;
}

}  // namespace orvane::models
