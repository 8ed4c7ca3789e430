#pragma once

#include "commands.hpp"
#include "shell.hpp"

namespace orvane {

// The quick-ask window toggle. The window set defines no "spotlight" window,
// so this finds none and changes nothing; it is written for one all the same.
commands::Json toggle_spotlight(shell::Windows& windows);

}  // namespace orvane
