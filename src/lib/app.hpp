#pragma once

// Start-up and the application context: what the host is, which window it
// opens, what it serves and which commands it answers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "asset_store.hpp"
#include "commands.hpp"
#include "base/result.hpp"
#include "shell.hpp"

namespace orvane {

struct Identity {
    std::string identifier;
    std::string product_name;
    std::string version;
    std::string package_name;
};

const Identity& identity();

// The one window the host defines.
shell::WindowConfig main_window();

struct AppContext {
    Identity identity;
    std::vector<shell::WindowConfig> windows;
    std::shared_ptr<const assets::Store> assets;
    std::span<const commands::Command> commands;
};

// Fails when the asset table cannot serve the entry document.
Result<AppContext> build_context(std::span<const assets::Entry> asset_table);

// Runs `build` on a thread with an 8 MiB stack and waits for it. Any failure
// there, an error or an exception of any kind, leaves the crash record and a
// line on standard error, and gives nothing: start-up then exits with 101.
std::optional<AppContext> build_context_on_own_thread(
    const std::function<Result<AppContext>()>& build);

// Runs `work` on a new thread with the given stack size and waits for it.
// Fails only when the thread cannot be created.
Result<Unit> run_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

// The line written once the setup step has run.
std::string startup_line(const std::vector<std::string>& labels);

std::string window_event_line(const shell::WindowEvent& event);

// The whole start-up; returns the process's exit status.
int run();

}  // namespace orvane
