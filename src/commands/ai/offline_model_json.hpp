#pragma once

#include <nlohmann/json.hpp>

#include "models/catalog.hpp"

namespace orvane::models {

// Members in the order the interface reads them. In the record's own
// namespace, where the JSON library looks for it.
void to_json(nlohmann::ordered_json& json, const OfflineModel& model);

}  // namespace orvane::models
