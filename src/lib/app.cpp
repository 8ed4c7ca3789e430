#include "app.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>

#include "crash/crash_hook.hpp"
#include "opener.hpp"
#include "product_icon.hpp"

namespace orvane {

namespace {

// The context is built on a thread of its own with this stack.
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

void write_line(std::FILE* stream, const std::string& line) {
    // Without an attached stream the write fails; there is nobody to tell.
    std::fputs(line.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

void setup(shell::Windows& windows) {
    if (shell::Window* main = windows.find("main")) {
        const shell::Icon icon{kProductIconSize, kProductIconSize, product_icon_rgba()};
        (void)main->set_icon(icon);  // the window keeps the default icon
    }
    write_line(stdout, startup_line(windows.labels()));
}

}  // namespace

const Identity& identity() {
    static const Identity kIdentity{"com.belvora.orvane", "orvane", "0.1.0", "orvane-desktop"};
    return kIdentity;
}

shell::WindowConfig main_window() {
    shell::WindowConfig w;
    w.label = "main";
    w.path = "/index.html";
    w.title = "Orvane";
    w.width = 1000;
    w.height = 680;
    w.min_width = 800;
    w.min_height = 550;
    w.resizable = true;
    w.visible = true;
    w.focused = true;
    w.take_file_drops = true;
    return w;
}

Result<AppContext> build_context(std::span<const assets::Entry> asset_table) {
    auto store = std::make_shared<const assets::Store>(asset_table);
    if (!store->contains("/index.html"))
        return Error{"the asset table holds no /index.html"};
    return AppContext{identity(), {main_window()}, std::move(store), commands::table()};
}

Result<Unit> run_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr); e != 0) return Error{std::strerror(e)};
    int e = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    if (e == 0) {
        e = pthread_create(
            &thread, &attr,
            [](void* p) -> void* {
                (*static_cast<const std::function<void()>*>(p))();
                return nullptr;
            },
            const_cast<std::function<void()>*>(&work));
    }
    pthread_attr_destroy(&attr);
    if (e != 0) return Error{std::strerror(e)};
    pthread_join(thread, nullptr);
    return success();
}

std::optional<AppContext> build_context_on_own_thread(
    const std::function<Result<AppContext>()>& build) {
    std::optional<AppContext> context;
    std::string failure;
    auto started = run_with_stack(kContextStackBytes, [&] {
        // Nothing may escape the thread: an exception there would end the
        // process through terminate, with an abort instead of status 101.
        try {
            Result<AppContext> built = build();
            if (built) {
                context.emplace(std::move(built).value());
            } else {
                failure = built.error().message;
                record_failed_result();
            }
        } catch (...) {
            record_caught_exception();
            failure = "no context";
            try {
                throw;
            } catch (const std::exception& e) {
                failure = e.what();
            } catch (...) {
            }
        }
    });
    if (!started) fatal("unable to create thread with 8MiB stack");
    if (!context)
        write_line(stderr, "The generated application context failed during creation: " + failure);
    return context;
}

std::string startup_line(const std::vector<std::string>& labels) {
    std::string list = "[";
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i) list += ", ";
        list += shell::Json(labels[i]).dump();
    }
    return "Application initialised successfully. Windows: " + list + "]";
}

std::string window_event_line(const shell::WindowEvent& event) {
    return "Window " + event.label + " event: " + event.description;
}

int run() {
    shell::Config config;
    config.document_scripts.push_back(opener::document_script());
    config.on_window_event = [](const shell::WindowEvent& e) {
        write_line(stdout, window_event_line(e));
    };
    config.setup = setup;
    config.fatal = [](const std::string& message) { fatal(message); };
    // By the time a document's first message arrives the web engine has put
    // its fault handler in front of the crash hook's.
    config.on_document_ready = [] {
        keep_fault_handlers_on_alternate_stack();
#ifdef ORVANE_READY_NOTICE
        write_line(stderr, "orvane: document ready");
#endif
    };

    auto built = build_context_on_own_thread([] { return build_context(assets::embedded()); });
    if (!built) return 101;
    AppContext context = std::move(*built);

    config.identifier = context.identity.identifier;
    config.application_name = context.identity.product_name;
    config.version = context.identity.version;
    config.windows = context.windows;
    config.serve = [assets = context.assets](std::string_view path) {
        auto asset = assets->serve(path);
        if (!asset) return shell::SchemeResponse{404, "text/plain", "not found"};
        return shell::SchemeResponse{200, std::move(asset->mime_type), std::move(asset->bytes)};
    };
    config.on_call = [commands = context.commands](shell::Call& call, shell::Windows& windows) {
        keep_fault_handlers_on_alternate_stack();
        return commands::dispatch(commands, call, windows);
    };

    auto shell = shell::create(std::move(config));
    if (!shell) fatal("error while running the application: " + shell.error().message);
    return shell.value()->run();
}

}  // namespace orvane
