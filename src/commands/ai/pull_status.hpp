#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/result.hpp"

namespace orvane::ai {

// How a pull started by `pull_model` is getting on, from the engine's pull
// record (models/pull_record.hpp): an object with "model", "state",
// "received", "total" and "error", or null when there is no record (the pull
// has not begun writing one yet). A "running" record that its engine stopped
// refreshing long ago belongs to a pull whose process is gone, and reads as
// failed.
Result<nlohmann::ordered_json> pull_status(const std::string& model);

// Before a new pull: forget the outcome of an earlier one, so that it is not
// taken for this one's. A record of a pull still running is kept.
void forget_finished_pull(const std::string& model);

}  // namespace orvane::ai
