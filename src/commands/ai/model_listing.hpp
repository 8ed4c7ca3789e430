#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "models/catalog.hpp"

namespace orvane::ai {

// The models folder as text for the interface (ill-formed bytes become U+FFFD).
std::string get_models_directory();

// The catalog rows, installed where their file is on disk with a non-zero
// size, then one row per other GGUF file in the folder, in listing order.
// Never fails: what cannot be read is simply not listed.
std::vector<models::OfflineModel> list_offline_models();

// Creates the folder when missing and shows it in the file manager.
Result<Unit> open_models_folder();

}  // namespace orvane::ai
