#pragma once

#include <string_view>

namespace orvane::models {

// Ids arrive from the page and from command lines unchecked. One that could
// name a path outside the models folder (a separator, "." or "..", a drive
// or stream colon, a NUL) is no model id, on any system: the host and the
// engine refuse it before anything touches the file system.
bool is_model_id(std::string_view id);

}  // namespace orvane::models
