#pragma once

#include "commands.hpp"
#include "shell.hpp"

namespace orvane {

// The spotlight window toggle. The window set defines no "spotlight" window,
// so this finds none and changes nothing; it is written for one all the same.
commands::Json toggle_spotlight(shell::Windows& windows);

// Asks the user to look at the main window when it does not have focus (an
// answer ended out of sight). Replies null whatever the window made of it.
commands::Json request_attention(shell::Windows& windows);

}  // namespace orvane
