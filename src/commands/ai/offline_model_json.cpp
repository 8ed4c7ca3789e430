#include "commands/ai/offline_model_json.hpp"

namespace orvane::models {

void to_json(nlohmann::ordered_json& json, const OfflineModel& model) {
    json = nlohmann::ordered_json{
        {"id", model.id},
        {"name", model.name},
        {"size", model.size},
        {"parameters", model.parameters},
        {"description", model.description},
        {"installed", model.installed},
        {"filename", model.filename},
        {"download_url", model.download_url ? nlohmann::ordered_json(*model.download_url)
                                            : nlohmann::ordered_json(nullptr)},
    };
}

}  // namespace orvane::models
