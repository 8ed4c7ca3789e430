// The host's document commands, run by the installer tests from the installed
// program's folder, as the window runs them when started by its shortcut:
//   orvane-document-commands add FOLDER   adds the folder (the installed
//                                         engine is started to index it)
//   orvane-document-commands status       the documents' status
//   orvane-document-commands search QUESTION
// Each prints the command's JSON reply on one line, or its error on standard
// error with status 1. Arguments come from the wide command line, so a
// folder's name beyond the code page arrives whole.
#include <cstdio>
#include <string>
#include <vector>

#include "commands/documents/documents.hpp"
#include "platform/platform.hpp"

namespace commands = orvane::documents::commands;

int main(int argc, char** argv) {
    const std::vector<std::string> args = orvane::platform::console_program_arguments(argc, argv);
    orvane::Result<commands::Json> reply = orvane::Error{"usage: add FOLDER | status | search QUESTION"};
    if (args.size() == 2 && args[0] == "add") reply = commands::add_document_folder(args[1]);
    if (args.size() == 1 && args[0] == "status") reply = commands::document_status();
    if (args.size() == 2 && args[0] == "search") reply = commands::search_documents(args[1], std::nullopt, 5);
    if (!reply) {
        std::fprintf(stderr, "%s\n", reply.error().message.c_str());
        return 1;
    }
    std::printf("%s\n", reply.value().dump(-1, ' ', false, commands::Json::error_handler_t::replace).c_str());
    return 0;
}
