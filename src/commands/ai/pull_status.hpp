#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "base/result.hpp"

namespace orvane::ai {

// How a pull started by `pull_model` is getting on, from the record the engine
// keeps beside the download (<id>.pull.json in the models folder): an object
// with "model", "state" ("running", "done" or "failed"), "received" and
// "total" bytes ("total" null while unknown) and "error" (null unless failed),
// or null when there is no record (the pull has not begun writing one yet).
// A "running" record that its engine stopped refreshing long ago belongs to a
// pull whose process is gone, and reads as failed.
Result<nlohmann::ordered_json> pull_status(const std::string& model);

// Before a new pull: forget the outcome of an earlier one, so that it is not
// taken for this one's. A record of a pull still running is kept.
void forget_finished_pull(const std::string& model);

// A running record older than this is taken for an abandoned one.
inline constexpr std::chrono::seconds pull_record_stale_after{60};

}  // namespace orvane::ai
