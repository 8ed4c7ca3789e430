#pragma once

// The link opener: outside addresses open in the system's default handler,
// from the document's own calls and from clicks on links that ask for a new
// window.

#include <optional>
#include <string>
#include <string_view>

#include "commands.hpp"

namespace orvane::opener {

inline constexpr std::string_view kOpenUrl = "plugin:opener|open_url";

// The permission scope: only http, https, mailto and tel addresses, and only
// in the default handler.
std::optional<std::string> permit_open_url(const commands::Args& args);

Result<Unit> open_url(const std::string& url);

// Run in every document before its own scripts.
std::string document_script();

}  // namespace orvane::opener
