#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/ai/catalog.hpp"
#include "base/result.hpp"

namespace orvane::ai {

// The home folder joined with ".orvane" and "models", resolved anew on every
// call and not created here. The path as the file system takes it.
std::string models_folder();

// The same path as text for the interface (ill-formed bytes become U+FFFD).
std::string get_models_directory();

// The size of a model file that is on disk: a regular file (links followed)
// with a non-zero size, so that a download in progress counts once it has
// bytes and a folder of that name is not a model. Nothing otherwise. The
// listing and the engine count models by this one rule.
std::optional<std::uint64_t> model_file_size(const std::string& path);

// "780 MB" below 1000 MiB, "4.7 GB" from 1000 MiB up; ties round to even.
std::string format_model_size(std::uint64_t bytes);

// The catalog rows, installed where their file is on disk with a non-zero
// size, then one row per other GGUF file in the folder, in listing order.
// Never fails: what cannot be read is simply not listed.
std::vector<OfflineModel> list_offline_models();

// Creates the folder when missing and shows it in the file manager.
Result<Unit> open_models_folder();

}  // namespace orvane::ai
