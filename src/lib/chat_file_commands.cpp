#include "chat_file_commands.hpp"

#include "commands/chats/chat_files.hpp"

namespace orvane {

namespace {

// The name must be a plain file name: the dialog's folder is the user's
// choice, and nothing the page sends may reach another.
std::optional<std::string> refused_name(const std::string& name, std::string_view extension) {
    if (name.empty() || name.size() > 255) return "a file name of 1 to 255 bytes is needed";
    if (name.find_first_of(std::string_view("/\\\0:", 4)) != std::string::npos)
        return "a file name cannot hold a path";
    if (name == "." || name == ".." || name.front() == '.')
        return "a file name cannot start with a dot";
    if (!name.ends_with(extension)) return "the name must end with " + std::string(extension);
    return std::nullopt;
}

shell::Window* main_window(shell::Windows& windows) { return windows.find("main"); }

}  // namespace

commands::Reply export_chats_file(shell::Windows& windows, const std::string& kind,
                                  const std::string& name) {
    shell::FileDialog dialog;
    std::string_view extension;
    if (kind == "markdown") {
        dialog.title = "Export chat as Markdown";
        dialog.filters = {{"Markdown", "*.md"}};
        extension = ".md";
    } else if (kind == "chats") {
        dialog.title = "Export chats";
        dialog.filters = {{"Orvane chats", "*.json"}};
        extension = ".json";
    } else {
        return Error{
            "invalid args `kind` for command `export_chats_file`: expected \"markdown\" or "
            "\"chats\""};
    }
    if (auto refused = refused_name(name, extension))
        return Error{"invalid args `name` for command `export_chats_file`: " + *refused};
    dialog.suggested_name = name;
    shell::Window* window = main_window(windows);
    if (!window) return Error{"there is no window to show the dialog in"};
    auto chosen = window->choose_file(dialog);
    if (!chosen) return chosen.error();
    if (!chosen.value()) return commands::Json(nullptr);
    return chats::begin_write(*chosen.value());
}

commands::Reply import_chats_file(shell::Windows& windows) {
    shell::FileDialog dialog;
    dialog.kind = shell::FileDialog::Kind::open;
    dialog.title = "Import chats";
    dialog.filters = {{"Chats (Orvane, ChatGPT's conversations.json)", "*.json"},
                      {"All files", "*"}};
    shell::Window* window = main_window(windows);
    if (!window) return Error{"there is no window to show the dialog in"};
    auto chosen = window->choose_file(dialog);
    if (!chosen) return chosen.error();
    if (!chosen.value()) return commands::Json(nullptr);
    return chats::begin_read(*chosen.value());
}

}  // namespace orvane
