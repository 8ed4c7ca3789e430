#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/result.hpp"

namespace orvane::ai {

// The other computers the engine spreads a model over (workers.json): the
// entries as the user wrote them, or why the file cannot be read.
Result<nlohmann::ordered_json> get_workers();

// Replaces the list with `list`, each entry checked; a file that cannot be
// read is never written over.
Result<Unit> set_workers(const nlohmann::ordered_json& list);

// Asks the worker at `address` about itself, briefly (the window waits for
// the answer): {"address", "state" ("ready", "busy", "unreachable" or
// "not_a_worker"), "detail", "version", "devices", "free_bytes",
// "total_bytes"}.
Result<nlohmann::ordered_json> check_worker(const std::string& address);

}  // namespace orvane::ai
