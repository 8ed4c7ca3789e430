#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvane::ai {

// One row of the model listing: a catalog model, or a GGUF file the user put
// in the models folder ("custom").
struct OfflineModel {
    std::string id;
    std::string name;
    std::string size;
    std::string parameters;
    std::string description;
    bool installed = false;
    std::string filename;
    std::optional<std::string> download_url;  // none for custom models
};

// The twelve recommended models in display order, none installed, each with
// its nominal size. Built afresh on every call.
std::vector<OfflineModel> catalog_rows();

}  // namespace orvane::ai
