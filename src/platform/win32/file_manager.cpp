#include "platform/platform.hpp"

namespace orvane::platform {

Result<Unit> open_in_file_manager(const std::string& folder) {
    // Found by the program search like any bare name (in the Windows folder);
    // it keeps the host's streams and may open a window of its own.
    return start_detached("explorer", {folder}, ChildStreams::inherited);
}

}  // namespace orvane::platform
