#include "platform/platform.hpp"

namespace orvane::platform {

Result<Unit> open_in_file_manager(const std::string& folder) {
    // xdg-open hands the folder to whatever file manager the desktop chose; it
    // keeps the host's streams so its complaints land where the host's do.
    return start_detached("xdg-open", {folder}, ChildStreams::inherited);
}

}  // namespace orvane::platform
