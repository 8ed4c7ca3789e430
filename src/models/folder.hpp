#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvane::models {

// The home folder joined with ".orvane": the engine's own folder, which holds
// the models folder, the servers' records and the list of workers. Resolved
// anew on every call and not created here; the path as the file system
// takes it.
std::string orvane_folder();

// orvane_folder() joined with "models".
std::string models_folder();

// The size of a model file that is on disk: a regular file (links followed)
// with a non-zero size, so that a download in progress counts once it has
// bytes and a folder of that name is not a model. Nothing otherwise. The
// listing and the engine count models by this one rule.
std::optional<std::uint64_t> model_file_size(const std::string& path);

}  // namespace orvane::models
