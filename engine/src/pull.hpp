#pragma once

#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace orvane::engine {

// Where a catalog model is downloaded from: <hub>/<account>/<repository>/
// resolve/main/<filename>. ORVANE_HUB_URL replaces the hub, for tests only.
Result<std::string> download_address(std::string_view id);

// Downloads a catalog model into the models folder, printing progress lines on
// standard output. The file appears under its final name only when complete.
Result<Unit> pull(std::string_view id);

}  // namespace orvane::engine
