#include "commands/ai/pull_status.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>

#include "commands/ai/models_folder.hpp"

namespace orvane::ai {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Ids come from the page; one that could name a path outside the models
// folder never reaches the file system.
bool plain_id(std::string_view id) {
    return !id.empty() && id != "." && id != ".." &&
           id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

fs::path record_path(const std::string& model) {
    const std::string folder = models_folder();
    const std::u8string utf8(folder.begin(), folder.end());
    const std::u8string name(model.begin(), model.end());
    return fs::path(utf8) / fs::path(name + u8".pull.json");
}

std::optional<Json> read_record(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    Json record = Json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (!record.is_object() || !record.contains("state") || !record["state"].is_string()) {
        return std::nullopt;
    }
    return record;
}

bool live(const Json& record) {
    if (record.value("state", "") != "running") return false;
    const auto updated = record.find("updated");
    if (updated == record.end() || !updated->is_number()) return false;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return now - updated->get<std::int64_t>() <
           std::chrono::duration_cast<std::chrono::milliseconds>(pull_record_stale_after).count();
}

Json member(const Json& record, const char* name) {
    const auto it = record.find(name);
    return it == record.end() ? Json(nullptr) : *it;
}

}  // namespace

Result<Json> pull_status(const std::string& model) {
    if (!plain_id(model)) return Error{"'" + model + "' is not a model id"};
    const auto record = read_record(record_path(model));
    if (!record) return Json(nullptr);
    Json answer{
        {"model", model},
        {"state", (*record)["state"]},
        {"received", member(*record, "received")},
        {"total", member(*record, "total")},
        {"error", member(*record, "error")},
    };
    if (answer["state"] == "running" && !live(*record)) {
        answer["state"] = "failed";
        answer["error"] = "the pull stopped before it finished (its process is gone)";
    }
    return answer;
}

void forget_finished_pull(const std::string& model) {
    if (!plain_id(model)) return;
    const fs::path file = record_path(model);
    if (const auto record = read_record(file); record && live(*record)) return;
    std::error_code ignored;
    fs::remove(file, ignored);
}

}  // namespace orvane::ai
