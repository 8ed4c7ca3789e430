#include "commands/ai/pull_status.hpp"

#include <system_error>

#include "models/folder.hpp"
#include "models/model_id.hpp"
#include "models/pull_record.hpp"

namespace orvane::ai {
namespace {
using Json = nlohmann::ordered_json;

template <typename T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Result<Json> pull_status(const std::string& model) {
    if (!models::is_model_id(model)) return Error{"'" + model + "' is not a model id"};
    const auto record =
        models::read_pull_record(models::pull_record_path(models::models_folder(), model));
    if (!record) return Json(nullptr);
    Json answer{
        {"model", model},
        {"state", record->state},
        {"received", or_null(record->received)},
        {"total", or_null(record->total)},
        {"error", or_null(record->error)},
    };
    if (record->state == "running" &&
        !models::pull_record_live(*record, std::chrono::system_clock::now())) {
        answer["state"] = "failed";
        answer["error"] = "the pull stopped before it finished (its process is gone)";
    }
    return answer;
}

void forget_finished_pull(const std::string& model) {
    if (!models::is_model_id(model)) return;
    const auto file = models::pull_record_path(models::models_folder(), model);
    if (const auto record = models::read_pull_record(file);
        record && models::pull_record_live(*record, std::chrono::system_clock::now())) {
        return;
    }
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

}  // namespace orvane::ai
