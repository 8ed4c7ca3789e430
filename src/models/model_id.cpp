/*
 * Judges an id by its text alone.
 */
#include "models/model_id.hpp"

namespace orvane::models {

bool is_model_id(std::string_view id) {
    // The explicit length 4 keeps the NUL in the set; the literal would otherwise end at the
    // colon.
    return !id.empty() && id != "." && id != ".." &&
           id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

}  // namespace orvane::models
