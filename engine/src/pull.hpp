#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace orvane::engine {

// Where a catalog model is downloaded from: <hub>/<account>/<repository>/
// resolve/main/<filename>. ORVANE_HUB_URL replaces the hub, for tests only.
Result<std::string> download_address(std::string_view id);

// Downloads a catalog model into the models folder, printing progress lines on
// standard output. The file appears under its final name only when complete
// (and, where the hub publishes its SHA-256, only when it matches). Progress
// and outcome are also kept in the pull record, status_file()
// (models/pull_record.hpp). A pull refused because another process is
// already downloading the model leaves that process's record alone.
Result<Unit> pull(std::string_view id);

// <id>.pull.json in the models folder.
std::filesystem::path status_file(const std::filesystem::path& folder, std::string_view id);

}  // namespace orvane::engine
