#include "window_commands.hpp"

namespace orvane {

commands::Json toggle_spotlight(shell::Windows& windows) {
    if (shell::Window* spotlight = windows.find("spotlight")) {
        // A failed question counts as hidden; failures to change it are
        // ignored, the reply is null either way.
        const auto visible = spotlight->is_visible();
        if (visible.ok() && visible.value()) {
            (void)spotlight->hide();
        } else {
            (void)spotlight->show();
            (void)spotlight->focus();
        }
    }
    return nullptr;
}

commands::Json request_attention(shell::Windows& windows) {
    // Nobody to tell when it fails: the user simply is not called back.
    if (shell::Window* main = windows.find("main")) (void)main->request_attention();
    return nullptr;
}

}  // namespace orvane
