#include "documents/locations.hpp"

#include "platform/platform.hpp"

namespace orvane::documents {

std::string documents_folder() {
    return platform::join_path(platform::join_path(platform::home_folder(), ".orvane"),
                               "documents");
}

std::string index_file() { return platform::join_path(documents_folder(), "index.sqlite3"); }
std::string progress_file() { return platform::join_path(documents_folder(), "index.json"); }
std::string lock_file() { return platform::join_path(documents_folder(), "index.lock"); }

}  // namespace orvane::documents
