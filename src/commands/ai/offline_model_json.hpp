#pragma once

#include <nlohmann/json.hpp>

#include "commands/ai/catalog.hpp"

namespace orvane::ai {

// Members in the order the interface reads them.
void to_json(nlohmann::ordered_json& json, const OfflineModel& model);

}  // namespace orvane::ai
