// The real Windows shell, driven by the stand-in runtime registered in the
// test's Wine prefix: each test plays one scenario of web-view events and
// reads back the one log of what both sides did, in order. The stand-in is
// reset before each test, so they run alone or together in one process.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <utility>
#include <sstream>
#include <thread>

#include "asset_store.hpp"
#include "platform/win32/wide.hpp"
#include "registry.hpp"
#include "shell.hpp"

namespace fs = std::filesystem;
using namespace orvane::shell;
using testing::HasSubstr;
using testing::Not;

// FlashWindowEx as this program imports it: the shell calls the system through
// the import table like any import, so the test puts itself in that slot.
extern "C" BOOL(WINAPI* __imp_FlashWindowEx)(PFLASHWINFO);

namespace {

// Notes every FlashWindowEx call of the program in the stand-in's log, with
// the window it names and the flags, then lets it through.
class FlashSpy {
public:
    explicit FlashSpy(void (*note)(const char*)) {
        note_ = note;
        real_ = swap(seen);
    }
    ~FlashSpy() { swap(real_); }
    FlashSpy(const FlashSpy&) = delete;
    FlashSpy& operator=(const FlashSpy&) = delete;

private:
    using Flash = BOOL(WINAPI*)(PFLASHWINFO);
    static Flash swap(Flash with) {
        DWORD was = 0;
        VirtualProtect(&__imp_FlashWindowEx, sizeof with, PAGE_READWRITE, &was);
        const Flash before = std::exchange(__imp_FlashWindowEx, with);
        VirtualProtect(&__imp_FlashWindowEx, sizeof with, was, &was);
        return before;
    }
    static BOOL WINAPI seen(PFLASHWINFO info) {
        wchar_t title[64] = {};
        GetWindowTextW(info->hwnd, title, 64);
        char line[160];
        std::snprintf(line, sizeof line,
                      "FlashWindowEx %ls size %s flags 0x%lx count %u timeout %lu", title,
                      info->cbSize == sizeof(FLASHWINFO) ? "ok" : "wrong", info->dwFlags,
                      info->uCount, info->dwTimeout);
        note_(line);
        return real_(info);
    }
    static inline void (*note_)(const char*) = nullptr;
    static inline Flash real_ = nullptr;
};

fs::path fake_runtime_folder() {
    std::wstring own(32768, L'\0');
    own.resize(GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
    return fs::weakly_canonical(fs::path(own).parent_path() / fs::path(ORVANE_FAKE_RUNTIME_RELATIVE));
}

class WebView : public testing::Test {
protected:
    void SetUp() override {
        const fs::path folder = fake_runtime_folder();
        ASSERT_TRUE(orvane::test::record_runtime(HKEY_CURRENT_USER, orvane::test::kStable,
                                                 folder.wstring()));
        // The same library the shell loads next: one module, one log.
        fake_ = LoadLibraryW((folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll").c_str());
        ASSERT_NE(fake_, nullptr) << GetLastError();
        scenario_ = reinterpret_cast<void (*)(const char*)>(export_of("orvane_fake_scenario"));
        note_ = reinterpret_cast<void (*)(const char*)>(export_of("orvane_fake_note"));
        log_ = reinterpret_cast<const char* (*)()>(export_of("orvane_fake_log"));
        auto reset = reinterpret_cast<void (*)()>(export_of("orvane_fake_reset"));
        ASSERT_TRUE(scenario_ && note_ && log_ && reset);
        reset();
        // What an earlier run left in this thread's queue (its quit message
        // after a fatal end, the stand-in's pending events) is not ours.
        MSG left;
        while (PeekMessageW(&left, nullptr, 0, 0, PM_REMOVE)) {
        }
    }

    void* export_of(const char* name) const {
        return reinterpret_cast<void*>(GetProcAddress(fake_, name));
    }

    // Runs the shell through the scenario; returns run()'s status.
    int play(const std::string& steps) {
        scenario_(steps.c_str());
        Config config;
        config.identifier = "com.belvora.orvane";
        config.application_name = "orvane";
        config.version = "0.1.0";
        WindowConfig main;
        main.label = "main";
        main.path = "/index.html";
        main.title = "Orvane";
        main.width = 1000;
        main.height = 680;
        main.min_width = 800;
        main.min_height = 550;
        config.windows = {main};
        config.document_scripts = {"/* the link opener */"};
        config.serve = [](std::string_view path) {
            auto asset = store().serve(path);
            if (!asset) return SchemeResponse{404, "text/plain", "not found"};
            return SchemeResponse{200, std::move(asset->mime_type), std::move(asset->bytes)};
        };
        config.on_call = [this](Call& call, Windows& windows) {
            note_(("dispatched " + call.name).c_str());
            if (call.name == "attention") {
                (void)windows.find("main")->request_attention();
            } else if (call.name == "elsewhere" || call.name == "here") {
                // Another window of the program comes to the front, as a
                // dialog or the user would bring it, and then the main one.
                if (!other_)
                    other_ = CreateWindowExW(0, L"STATIC", L"Elsewhere",
                                             WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100,
                                             nullptr, nullptr, nullptr, nullptr);
                SetForegroundWindow(call.name == "here" ? FindWindowW(L"OrvaneWindow", nullptr)
                                                        : other_);
                wchar_t title[64] = {};
                GetWindowTextW(GetForegroundWindow(), title, 64);
                note_(("in front: " + std::string(title, title + lstrlenW(title))).c_str());
            } else if (call.name == "save" || call.name == "open") {
                FileDialog dialog;
                dialog.kind = call.name == "save" ? FileDialog::Kind::save : FileDialog::Kind::open;
                dialog.title = "Export chat";
                dialog.suggested_name = "Chat.md";
                dialog.filters = {{"Markdown", "*.md"}};
                answer_dialogs(true);
                const auto chosen = windows.find("main")->choose_file(dialog);
                answer_dialogs(false);
                call.responder.resolve(!chosen          ? Json("failed: " + chosen.error().message)
                                       : chosen.value() ? Json(*chosen.value())
                                                        : Json());
                // The dialog's own loop runs the scenario's later steps: the
                // window is closed only once it is answered.
                PostMessageW(FindWindowW(L"OrvaneWindow", nullptr), WM_CLOSE, 0, 0);
                return true;
            } else if (call.name == "from-thread") {
                // Answered later from a thread of its own, as a command that
                // waits on the network is; then the window is closed.
                std::thread([responder = std::move(call.responder)]() mutable {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    responder.resolve("answered from another thread");
                    PostMessageW(FindWindowW(L"OrvaneWindow", nullptr), WM_CLOSE, 0, 0);
                }).detach();
                return true;
            } else if (call.name != "echo") {
                return false;
            }
            call.responder.resolve(call.name == "echo" ? call.args : Json());
            return true;
        };
        config.on_document_ready = [this] { note_("document ready"); };
        config.open_externally = [this](const std::string& url) { note_(("opened " + url).c_str()); };
        config.on_window_event = [this](const WindowEvent& e) {
            note_(("Window " + e.label + " event: " + e.description).c_str());
        };
        config.setup = [this](Windows& windows) {
            note_(("setup " + Json(windows.labels()).dump()).c_str());
        };
        config.fatal = [this](const std::string& message) { note_(("fatal " + message).c_str()); };
        auto shell = create(std::move(config));
        if (!shell) {
            ADD_FAILURE() << shell.error().message;
            return -1;
        }
        return shell.value()->run();
    }

    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::istringstream in(log_());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Where `line` first appears in the log, or -1.
    int at(const std::string& line) const {
        const auto lines = log();
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == line) return static_cast<int>(i);
        return -1;
    }

    std::string dump() const { return log_(); }

    // Message boxes the shell shows while it runs: their text is noted in the
    // log, and each is dismissed as a user would.
    static void watch_boxes(bool on) {
        static UINT_PTR timer = 0;
        if (on && !timer) timer = SetTimer(nullptr, 0, 50, dismiss_boxes);
        if (!on && timer) KillTimer(nullptr, std::exchange(timer, 0));
    }
    static void CALLBACK dismiss_boxes(HWND, UINT, UINT_PTR, DWORD) {
        EnumThreadWindows(
            GetCurrentThreadId(),
            [](HWND hwnd, LPARAM) -> BOOL {
                wchar_t kind[16] = {};
                GetClassNameW(hwnd, kind, 16);
                if (std::wstring(kind) != L"#32770" || !IsWindowEnabled(hwnd)) return TRUE;
                std::string text;
                EnumChildWindows(
                    hwnd,
                    [](HWND child, LPARAM out) -> BOOL {
                        wchar_t line[1024] = {};
                        GetWindowTextW(child, line, 1024);
                        std::string& all = *reinterpret_cast<std::string*>(out);
                        for (const wchar_t* c = line; *c; ++c) all += *c < 128 ? char(*c) : '?';
                        all += ' ';
                        return TRUE;
                    },
                    reinterpret_cast<LPARAM>(&text));
                boxes().push_back(text);
                PostMessageW(hwnd, WM_COMMAND, IDOK, 0);
                return TRUE;
            },
            0);
    }
    // A file dialog the shell shows is answered as a user would: the name in
    // `dialog_answer()` typed in and accepted, or, with none, cancelled.
    static void answer_dialogs(bool on) {
        static UINT_PTR timer = 0;
        if (on && !timer) timer = SetTimer(nullptr, 0, 100, answer_dialog);
        if (!on && timer) KillTimer(nullptr, std::exchange(timer, 0));
    }
    static void CALLBACK answer_dialog(HWND, UINT, UINT_PTR, DWORD) {
        EnumThreadWindows(
            GetCurrentThreadId(),
            [](HWND hwnd, LPARAM) -> BOOL {
                wchar_t kind[16] = {};
                GetClassNameW(hwnd, kind, 16);
                if (std::wstring(kind) != L"#32770" || !IsWindowEnabled(hwnd)) return TRUE;
                wchar_t title[64] = {};
                GetWindowTextW(hwnd, title, 64);
                dialog_titles().push_back(std::wstring(title));
                const std::wstring& answer = dialog_answer();
                if (answer.empty()) {
                    PostMessageW(hwnd, WM_COMMAND, IDCANCEL, 0);
                    return TRUE;
                }
                // The name box of the Explorer-style dialog (cmb13), or of the old one (edt1).
                if (!SetDlgItemTextW(hwnd, 0x47c, answer.c_str())) SetDlgItemTextW(hwnd, 0x480, answer.c_str());
                PostMessageW(hwnd, WM_COMMAND, IDOK, 0);
                return TRUE;
            },
            0);
    }
    static std::wstring& dialog_answer() {
        static std::wstring answer;
        return answer;
    }
    static std::vector<std::wstring>& dialog_titles() {
        static std::vector<std::wstring> titles;
        return titles;
    }
    static std::vector<std::string>& boxes() {
        static std::vector<std::string> seen;
        return seen;
    }

    static const orvane::assets::Store& store() {
        static const orvane::assets::Store kStore(orvane::assets::embedded());
        return kStore;
    }

    void TearDown() override {
        if (other_) DestroyWindow(other_);
    }

    orvane::test::RuntimeRecords records_;
    HWND other_ = nullptr;
    HMODULE fake_ = nullptr;
    void (*scenario_)(const char*) = nullptr;
    void (*note_)(const char*) = nullptr;
    const char* (*log_)() = nullptr;
};

TEST_F(WebView, StartsTheRuntimeSetsItUpNavigatesAfterTheScriptAndEndsWithTheWindow) {
    ASSERT_EQ(play("close\n"), 0) << dump();
    const std::string text = dump();
    EXPECT_THAT(text, HasSubstr("environment requested: type 0, folder "));
    EXPECT_THAT(text, HasSubstr("\\com.belvora.orvane\n"));
    EXPECT_THAT(text, HasSubstr("options: target 86.0.616.0, arguments [], single sign-on off"));
    for (const char* setting :
         {"setting web-messages on", "setting dev-tools off", "setting host-objects off",
          "setting status-bar off", "setting zoom-control off", "setting browser-keys off",
          "filter http://orvane.localhost/* 0", "visible"})
        EXPECT_NE(at(setting), -1) << setting << "\n" << text;
    EXPECT_EQ(at("accelerator handler"), -1);
    EXPECT_NE(at("setup [\"main\"]"), -1);

    // The document is asked for only once the script is in.
    const int script = at("script added");
    const int navigate = at("navigate http://orvane.localhost/index.html");
    ASSERT_NE(script, -1);
    EXPECT_GT(navigate, script) << text;

    // Closing ends the loop with status 0, after the window's own lines; a
    // document that never said it was ready is not waited for.
    EXPECT_EQ(at(R"(posted {"closing":true})"), -1) << text;
    const int close = at("Window main event: CloseRequested");
    const int destroyed = at("Window main event: Destroyed");
    EXPECT_GT(close, navigate) << text;
    EXPECT_GT(destroyed, close) << text;
    EXPECT_THAT(text, testing::ContainsRegex("Window main event: Resized\\(PhysicalSize \\{ width: \\d+, height: \\d+ \\}\\)"));
}

TEST_F(WebView, AnswersTheDocumentItsScriptsAndUnknownPathsFromTheAssetStore) {
    const auto index = store().serve("/index.html");
    ASSERT_TRUE(index);
    std::smatch hashed;
    ASSERT_TRUE(std::regex_search(index->bytes, hashed, std::regex("/assets/index-[^\"]+\\.js")));
    // The log is read by lines: the body's first 40 bytes, up to a line end.
    const std::string head = index->bytes.substr(0, std::min<std::size_t>(40, index->bytes.find('\n')));
    const std::string size = std::to_string(index->bytes.size());

    ASSERT_EQ(play("request http://orvane.localhost/\n"
                   "request http://orvane.localhost" + hashed.str() + "\n"
                   "request http://orvane.localhost/models\n"
                   "close\n"),
              0);
    const auto lines = log();
    std::vector<std::string> responses;
    for (const auto& l : lines)
        if (l.rfind("response ", 0) == 0) responses.push_back(l);
    ASSERT_EQ(responses.size(), 3u) << dump();
    EXPECT_EQ(responses[0], "response 200 [Content-Type: text/html] " + size + " bytes: " + head);
    EXPECT_THAT(responses[1], HasSubstr("response 200 [Content-Type: text/javascript] "));
    EXPECT_EQ(responses[2], responses[0]);
}

TEST_F(WebView, TheBridgeAnswersKeyedCallsFromTheAppAndRefusesTheRestBeforeDispatch) {
    ASSERT_EQ(play(R"(message http://orvane.localhost/index.html {"key":"$KEY","id":5,"cmd":"echo","args":{"a":1}}
message http://orvane.localhost/index.html {"id":6,"cmd":"echo","args":{}}
message http://orvane.localhost/index.html {"key":"00000000000000000000000000000000","id":7,"cmd":"echo"}
message https://example.com/ {"key":"$KEY","id":8,"cmd":"echo","args":{}}
message http://orvane.localhost.example.com/ {"key":"$KEY","id":9,"cmd":"echo","args":{}}
message http://orvane.localhost/ {"key":"$KEY","id":10,"cmd":"nothing"}
message http://orvane.localhost/ {"key":"$KEY","id":11,"ready":true}
message http://orvane.localhost/ {"key":"$KEY","id":12,"cmd":"echo","args":{"a":"\ud800"}}
message http://orvane.localhost/ {"key":"$KEY","id":13,"cmd":"echo","args":{"a":")" + std::string(2 << 20, 'x') + R"("}}
message http://orvane.localhost/ {"key":"$KEY","id":14,"cmd":"echo","args":)" + std::string(100000, '[') + std::string(100000, ']') + R"(}
answer-close {"key":"$KEY","id":15,"closed":true}
close
)"),
              0);
    const std::string text = dump();
    EXPECT_NE(at(R"(posted {"id":5,"ok":true,"value":{"a":1}})"), -1) << text;
    EXPECT_NE(at(R"(posted {"id":6,"ok":false,"value":"refused: the message does not carry this run's key"})"), -1) << text;
    EXPECT_NE(at(R"(posted {"id":7,"ok":false,"value":"refused: the message does not carry this run's key"})"), -1) << text;
    EXPECT_NE(at(R"(posted {"id":10,"ok":false,"value":"Command nothing not found"})"), -1) << text;
    EXPECT_NE(at(R"(posted {"id":11,"ok":true,"value":null})"), -1) << text;
    EXPECT_NE(at("document ready"), -1) << text;
    // Replies find their caller whatever the message holds after its id.
    EXPECT_NE(at("posted {\"id\":12,\"ok\":true,\"value\":{\"a\":\"\xEF\xBF\xBD\"}}"), -1) << text;
    EXPECT_NE(at(R"(posted {"id":13,"ok":false,"value":"refused: the message is larger than any call needs"})"), -1) << text;
    EXPECT_NE(at(R"(posted {"id":14,"ok":false,"value":"refused: the message is nested deeper than any call needs"})"), -1) << text;
    // Messages from elsewhere are neither run nor answered.
    int dispatched = 0, posted = 0;
    for (const auto& l : log()) {
        dispatched += l.rfind("dispatched ", 0) == 0;
        posted += l.rfind("posted ", 0) == 0;
        EXPECT_THAT(l, Not(testing::StartsWith(R"(posted {"id":8)")));
        EXPECT_THAT(l, Not(testing::StartsWith(R"(posted {"id":9)")));
    }
    EXPECT_EQ(posted, 10) << text;  // with the close request and the reply to its answer
    EXPECT_EQ(dispatched, 3) << text;  // echo (ids 5 and 12) and nothing (id 10)
}

TEST_F(WebView, AReplyFromAnotherThreadReachesTheDocumentAfterTheCallsAnsweredMeanwhile) {
    ASSERT_EQ(play(R"(message http://orvane.localhost/ {"key":"$KEY","id":20,"cmd":"from-thread","args":{}}
message http://orvane.localhost/ {"key":"$KEY","id":21,"cmd":"echo","args":{"b":2}}
)"),
              0);
    const std::string text = dump();
    const int echoed = at(R"(posted {"id":21,"ok":true,"value":{"b":2}})");
    const int threaded = at(R"(posted {"id":20,"ok":true,"value":"answered from another thread"})");
    EXPECT_NE(echoed, -1) << text;
    EXPECT_GT(threaded, echoed) << text;
}

TEST_F(WebView, OnlyTheAppLoadsAndOutsideAddressesGoToTheSystemAfterTheEvent) {
    ASSERT_EQ(play("navigate http://orvane.localhost/models\n"
                   "navigate about:blank\n"
                   "navigate https://example.com/page\n"
                   "navigate file:///C:/windows/win.ini\n"
                   "frame https://example.com/frame\n"
                   "frame http://orvane.localhost/inner\n"
                   "new-window https://example.com/new\n"
                   "new-window http://orvane.localhost/second\n"
                   "permission\n"
                   "close\n"),
              0);
    const std::string text = dump();
    for (const char* line : {"allowed http://orvane.localhost/models", "cancelled about:blank",
                             "cancelled https://example.com/page",
                             "cancelled file:///C:/windows/win.ini",
                             "cancelled https://example.com/frame",
                             "allowed http://orvane.localhost/inner",
                             "no new window for https://example.com/new",
                             "no new window for http://orvane.localhost/second",
                             "permission state 2"})
        EXPECT_NE(at(line), -1) << line << "\n" << text;
    // Handed over only once the event has returned, and only what is outside.
    EXPECT_GT(at("opened https://example.com/page"), at("cancelled https://example.com/page"));
    EXPECT_GT(at("opened https://example.com/frame"), at("cancelled https://example.com/frame"));
    EXPECT_GT(at("opened https://example.com/new"), at("no new window for https://example.com/new"));
    int opened = 0;
    for (const auto& l : log()) opened += l.rfind("opened ", 0) == 0;
    EXPECT_EQ(opened, 3) << text;
}

TEST_F(WebView, ALinkOrFormInsideTheAppIsIgnoredWhileAFragmentOrTheShellsOwnLoadGoesThrough) {
    // "click" is a navigation the user started (a link followed, a form
    // sent); "navigate" one a page script started.
    ASSERT_EQ(play("click http://orvane.localhost/docs/guide.md\n"
                   "click http://orvane.localhost/\n"
                   "click http://orvane.localhost/submitted?q=1\n"
                   "frame-click http://orvane.localhost/inner\n"
                   "click https://example.com/site\n"
                   "click http://orvane.localhost/index.html#notes\n"
                   "navigate http://orvane.localhost/index.html\n"
                   "process-failed 1\n"
                   "close\n"),
              0);
    const std::string text = dump();
    for (const char* line : {// the document the shell asked for, and a reload after a failure
                             "> load http://orvane.localhost/index.html",
                             "cancelled http://orvane.localhost/docs/guide.md",
                             "cancelled http://orvane.localhost/",
                             "cancelled http://orvane.localhost/submitted?q=1",
                             "cancelled http://orvane.localhost/inner",
                             "cancelled https://example.com/site",
                             "allowed http://orvane.localhost/index.html#notes",
                             "opened https://example.com/site"})
        EXPECT_NE(at(line), -1) << line << "\n" << text;
    int loads = 0;
    const auto lines = log();
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i].rfind("> load ", 0) == 0 || lines[i] == "> navigate http://orvane.localhost/index.html") {
            ++loads;
            EXPECT_EQ(lines[i + 1], "allowed " + lines[i].substr(lines[i].find("http"))) << text;
        }
    EXPECT_EQ(loads, 3) << text;
}

TEST_F(WebView, ClosingWaitsForTheDocumentToSayItHasStoredWhatItHolds) {
    using Clock = std::chrono::steady_clock;
    // The window goes as soon as the document has answered. A "closed" the
    // shell did not ask for changes nothing.
    const auto started = Clock::now();
    ASSERT_EQ(play(R"(message http://orvane.localhost/ {"key":"$KEY","id":1,"ready":true}
message http://orvane.localhost/ {"key":"$KEY","id":2,"closed":true}
answer-close {"key":"$KEY","id":3,"closed":true}
close
)"),
              0);
    const auto took = Clock::now() - started;
    const std::string text = dump();
    const int requested = at("Window main event: CloseRequested");
    const int asked = at(R"(posted {"closing":true})");
    const int answered = at(R"(posted {"id":3,"ok":true,"value":null})");
    const int destroyed = at("Window main event: Destroyed");
    EXPECT_GT(requested, at("> close")) << text;
    EXPECT_GT(asked, requested) << text;
    EXPECT_GT(answered, asked) << text;
    EXPECT_GT(destroyed, answered) << text;
    EXPECT_LT(took, std::chrono::milliseconds(kCloseWaitMs)) << text;
}

TEST_F(WebView, ADocumentThatNeverAnswersKeepsTheWindowOnlyForTheBound) {
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    ASSERT_EQ(play(R"(message http://orvane.localhost/ {"key":"$KEY","id":1,"ready":true}
close
close
)"),
              0);
    const auto took = Clock::now() - started;
    const std::string text = dump();
    EXPECT_GE(took, std::chrono::milliseconds(kCloseWaitMs)) << text;
    EXPECT_LT(took, std::chrono::milliseconds(kCloseWaitMs + 3000)) << text;
    int requests = 0, asks = 0;
    for (const auto& l : log()) {
        requests += l == "Window main event: CloseRequested";
        asks += l == R"(posted {"closing":true})";
    }
    EXPECT_EQ(requests, 2) << text;  // each one a line, ...
    EXPECT_EQ(asks, 1) << text;      // ... the document asked once
    EXPECT_GT(at("Window main event: Destroyed"), at("Window main event: CloseRequested")) << text;
}

TEST_F(WebView, AttentionFlashesTheWindowOnlyWhileItIsNotInFront) {
    FlashSpy spy(note_);
    ASSERT_EQ(play(R"(message http://orvane.localhost/ {"key":"$KEY","id":1,"cmd":"here","args":{}}
message http://orvane.localhost/ {"key":"$KEY","id":2,"cmd":"attention","args":{}}
message http://orvane.localhost/ {"key":"$KEY","id":3,"cmd":"elsewhere","args":{}}
message http://orvane.localhost/ {"key":"$KEY","id":4,"cmd":"attention","args":{}}
message http://orvane.localhost/ {"key":"$KEY","id":5,"cmd":"here","args":{}}
message http://orvane.localhost/ {"key":"$KEY","id":6,"cmd":"attention","args":{}}
close
)"),
              0);
    const std::string text = dump();
    // Which window was in front at each step, and every flash: one, of the
    // main window, only while another was in front, with FLASHW_ALL |
    // FLASHW_TIMERNOFG and no count, so that it lasts until the window is
    // in front again.
    std::vector<std::string> seen;
    for (const auto& l : log())
        if (l.rfind("in front: ", 0) == 0 || l.rfind("FlashWindowEx", 0) == 0) seen.push_back(l);
    EXPECT_THAT(seen, testing::ElementsAre(
                          "in front: Orvane", "in front: Elsewhere",
                          "FlashWindowEx Orvane size ok flags 0xf count 0 timeout 0",
                          "in front: Orvane"))
        << text;
    for (int id : {2, 4, 6})
        EXPECT_NE(at(R"(posted {"id":)" + std::to_string(id) + R"(,"ok":true,"value":null})"), -1)
            << id << "\n" << text;
}

TEST_F(WebView, FilesDraggedInAreReportedByTheWindowAndEverythingElseGoesToTheDocument) {
    ASSERT_EQ(play("drag-enter view 10 20 files C:\\work\\a.txt|C:\\work\\b c.txt\n"
                   "drag-over view 11 21\n"
                   "drag-over view 11 21\n"
                   "drop view 12 22\n"
                   "drag-enter view 5 5 text some words\n"
                   "drag-over view 6 6\n"
                   "drop view 6 6\n"
                   "drag-enter window 1 2 files C:\\x.txt\n"
                   "drag-leave window\n"
                   "close\n"),
              0);
    const std::string text = dump();
    std::vector<std::string> seen;
    for (const auto& l : log())
        if (l.rfind("Window main event: DragDrop", 0) == 0 || l.rfind("document ", 0) == 0 ||
            l.rfind("drop effect", 0) == 0)
            seen.push_back(l);
    const std::string position = "position: PhysicalPosition { x: ";
    EXPECT_THAT(seen, testing::ElementsAre(
        // Over the web view, a file drag is the window's: the document never sees it.
        R"(Window main event: DragDrop(Enter { paths: ["C:\\work\\a.txt", "C:\\work\\b c.txt"], )" + position + "10, y: 20 } })",
        // Once: the pointer resting where it was is no event.
        "Window main event: DragDrop(Over { " + position + "11, y: 21 } })",
        R"(Window main event: DragDrop(Drop { paths: ["C:\\work\\a.txt", "C:\\work\\b c.txt"], )" + position + "12, y: 22 } })",
        "drop effect 1",
        // Text goes on to the runtime's own target, unreported.
        "document drag enter", "document drag over", "document drop", "drop effect 1",
        // Over the window itself, the same rule.
        R"(Window main event: DragDrop(Enter { paths: ["C:\\x.txt"], )" + position + "1, y: 2 } })",
        "Window main event: DragDrop(Leave)"))
        << text;
    // Closing handed the runtime its own target back.
    EXPECT_EQ(text.find("not found where it was left"), std::string::npos) << text;
    EXPECT_EQ(text.find("not registered"), std::string::npos) << text;
}

TEST_F(WebView, AFailedRenderProcessReloadsAndALostBrowserIsStartedAgain) {
    ASSERT_EQ(play("process-failed 1\n"
                   "process-failed 0\n"
                   "drag-enter view 3 4 files C:\\y.txt\n"
                   "close\n"),
              0);
    const std::string text = dump();
    const int reload = at("reload");
    ASSERT_NE(reload, -1) << text;
    // After the browser process went: a new environment, web view and
    // document, and the window still closes normally.
    int environments = 0, navigations = 0;
    for (const auto& l : log()) {
        environments += l.rfind("environment requested", 0) == 0;
        navigations += l == "navigate http://orvane.localhost/index.html";
    }
    EXPECT_EQ(environments, 2) << text;
    EXPECT_EQ(navigations, 2) << text;
    EXPECT_NE(at("controller closed"), -1) << text;
    EXPECT_EQ(text.find("fatal"), std::string::npos) << text;
    // The new web view's window takes file drops like the first one's.
    EXPECT_NE(at(R"(Window main event: DragDrop(Enter { paths: ["C:\\y.txt"], position: PhysicalPosition { x: 3, y: 4 } }))"), -1) << text;
    EXPECT_EQ(text.find("not found where it was left"), std::string::npos) << text;
}

TEST_F(WebView, ABrowserProcessThatKeepsExitingIsStartedThreeTimesThenTheProgramStopsAndSaysSo) {
    boxes().clear();
    watch_boxes(true);
    const int status = play("process-failed 0\n"
                            "process-failed 0\n"
                            "process-failed 0\n"
                            "process-failed 0\n"
                            "close\n");
    watch_boxes(false);
    const std::string text = dump();
    EXPECT_NE(status, 0) << text;
    int environments = 0;
    for (const auto& l : log()) environments += l.rfind("environment requested", 0) == 0;
    EXPECT_EQ(environments, 4) << text;  // the first, then three more
    EXPECT_NE(at("fatal the WebView2 browser process keeps exiting"), -1) << text;
    // The user is told before the program ends; the window never closed.
    ASSERT_EQ(boxes().size(), 1u) << text;
    EXPECT_THAT(boxes()[0], HasSubstr("Orvane cannot go on: the WebView2 browser process keeps exiting."));
    EXPECT_EQ(at("> close"), -1) << text;
}

}  // namespace

TEST_F(WebView, TheSaveAndOpenDialogsAnswerWithTheFileChosenOrNothing) {
    const fs::path folder = fs::temp_directory_path() / "orvane-dialog-test";
    fs::create_directories(folder);
    const fs::path chosen = folder / L"Chosen \u0436.md";
    std::FILE* made = _wfopen(chosen.c_str(), L"wb");
    ASSERT_NE(made, nullptr);
    std::fclose(made);
    dialog_answer() = chosen.wstring();
    std::string text;
    for (const char* step : {R"(message http://orvane.localhost/ {"key":"$KEY","id":1,"cmd":"save","args":{}})",
                             R"(message http://orvane.localhost/ {"key":"$KEY","id":2,"cmd":"open","args":{}})"}) {
        ASSERT_EQ(play(std::string(step) + "\n"), 0);
        text += dump();
    }
    dialog_answer().clear();
    ASSERT_EQ(play(R"(message http://orvane.localhost/ {"key":"$KEY","id":3,"cmd":"save","args":{}}
)"),
              0);
    text += dump();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    // The path comes back as the system spells it, in UTF-8; the save dialog
    // asked before replacing the file (a box the test accepted).
    const Json path = Json(orvane::platform::win32::to_utf8(chosen.wstring()));
    EXPECT_THAT(text, HasSubstr(R"(posted {"id":1,"ok":true,"value":)" + path.dump() + "}"));
    EXPECT_THAT(text, HasSubstr(R"(posted {"id":2,"ok":true,"value":)" + path.dump() + "}"));
    EXPECT_THAT(text, HasSubstr(R"(posted {"id":3,"ok":true,"value":null})"));
    EXPECT_GE(dialog_titles().size(), 3u);
}
