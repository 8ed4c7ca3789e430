// The host's engine commands, run by the installer tests from the installed
// program's folder, as the program runs them when started by its shortcut:
//   orvane-engine-search          prints what the engine search finds
//   orvane-engine-search serve    starts the engine for the default model
//                                 the way the window does
// Exit status 1 when the search finds nothing or the start fails.
#include <cstdio>
#include <string_view>

#include "commands/ai/engine.hpp"

int main(int argc, char** argv) {
    const auto found = orvane::ai::find_engine_executable();
    if (!found) return 1;
    std::printf("%s\n", found->c_str());
    if (argc > 1 && std::string_view(argv[1]) == "serve") {
        const auto started = orvane::ai::spawn_orvane_server(std::nullopt);
        std::printf("%s\n", started ? started.value().c_str() : started.error().message.c_str());
        return started ? 0 : 1;
    }
    return 0;
}
