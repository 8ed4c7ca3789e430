#pragma once

// The chat files the user chooses in the system's dialog: where an export
// goes and which file an import reads. The page names a kind and a name to
// offer, never a path; the file then travels under a handle.

#include <string>

#include "commands.hpp"

namespace orvane {

// A save dialog for one kind of file ("markdown" or "chats"), offering
// `name`; the chosen file is started for writing. Null when cancelled.
commands::Reply export_chats_file(shell::Windows& windows, const std::string& kind,
                                  const std::string& name);

// An open dialog for a chats file; the chosen file is opened for reading.
// Null when cancelled.
commands::Reply import_chats_file(shell::Windows& windows);

}  // namespace orvane
