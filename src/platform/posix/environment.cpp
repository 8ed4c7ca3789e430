#include <cstdlib>

#include "platform/platform.hpp"

namespace orvane::platform {

std::optional<std::string> environment_text(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace orvane::platform
