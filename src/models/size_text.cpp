#include "models/size_text.hpp"

#include <array>
#include <charconv>
#include <system_error>

namespace orvane::models {
namespace {

// Locale-independent: the window's toolkit sets the user's locale, which
// would turn "4.7" into "4,7" through printf.
std::string fixed(double value, int decimals) {
    std::array<char, 64> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                            std::chars_format::fixed, decimals);
    return error == std::errc{} ? std::string(buffer.data(), end) : std::string("0");
}

}  // namespace

std::string format_model_size(std::uint64_t bytes) {
    const double mebibytes = static_cast<double>(bytes) / 1048576.0;
    // The switch comes at 1000 MiB, not 1024, so a size never reads "1010 MB".
    if (mebibytes >= 1000.0) return fixed(mebibytes / 1024.0, 1) + " GB";
    return fixed(mebibytes, 0) + " MB";
}

}  // namespace orvane::models
