/*
 * Copies environment values and program arguments into owned strings, checking only the former for
 * UTF-8.
 */
#include <cstdlib>

#include "platform/platform.hpp"

namespace orvane::platform {

std::optional<std::string> environment_text(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::vector<std::string> console_program_arguments(int argc, char** argv) {
    // With argc 0 no name is skipped, so the range is empty, not reversed.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace orvane::platform
