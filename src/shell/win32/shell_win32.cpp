// The Windows shell as far as this build goes: the web view (WebView2) is the
// one piece it does not have, so the shell starts and then says so.

#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "shell.hpp"

namespace orvane::shell {
namespace {

class NoWebViewShell : public Shell {
public:
    int run() override {
        // A windowed program usually has no standard error; whoever started
        // it with one redirected learns why no window came.
        std::fputs("orvane: no web view is available on this build\n", stderr);
        std::fflush(stderr);
        return 1;
    }
};

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), length);
    return out;
}

}  // namespace

Result<std::unique_ptr<Shell>> create(Config config) {
    // The key is made as the real shell would, so start-up fails here for
    // the same reasons it would there.
    auto key = make_run_key();
    if (!key) return key.error();
    (void)config;
    return std::unique_ptr<Shell>(std::make_unique<NoWebViewShell>());
}

Result<std::string> make_run_key() {
    unsigned char bits[16];
    const NTSTATUS status =
        BCryptGenRandom(nullptr, bits, sizeof bits, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return Error{"BCryptGenRandom failed"};
    return run_key_text(bits);
}

Result<Unit> open_with_default_handler(const std::string& url) {
    // Values above 32 mean success; the handler runs on its own.
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) return success();
    return Error{"no program could open " + url};
}

}  // namespace orvane::shell
