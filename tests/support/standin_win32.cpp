// The Windows stand-in for a program the host starts (see standin_engine.hpp):
// writes down how it was started into %ORVANE_TEST_RECORDS%\<pid>.

#include <windows.h>
#include <shellapi.h>

#include <string>

#include "support/win32_handles.hpp"

namespace {

std::string utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
    return out;
}

std::string hex(const std::string& bytes) {
    constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::wstring variable(const wchar_t* name) {
    std::wstring value(32768, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size())));
    return value;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Taken before anything of ours could touch them.
    const std::string streams = "stdin=" + orvane::test::describe_handle(GetStdHandle(STD_INPUT_HANDLE)) +
                                "\nstdout=" + orvane::test::describe_handle(GetStdHandle(STD_OUTPUT_HANDLE)) +
                                "\nstderr=" + orvane::test::describe_handle(GetStdHandle(STD_ERROR_HANDLE)) + "\n";
    DWORD attached[4];
    const char* console = GetConsoleWindow() != nullptr                  ? "window"
                          : GetConsoleProcessList(attached, 4) > 0 ? "windowless"
                                                                      : "none";

    const std::wstring delay = variable(L"ORVANE_TEST_DELAY");
    if (!delay.empty()) Sleep(static_cast<DWORD>(std::stoul(delay) * 1000));

    std::wstring program(32768, L'\0');
    program.resize(GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size())));
    std::wstring folder(32768, L'\0');
    folder.resize(GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));

    // The C run time's split of the command line (what a program's main
    // sees) against the shell's: both must give the arguments back.
    int shell_count = 0;
    wchar_t** shell_args = CommandLineToArgvW(GetCommandLineW(), &shell_count);
    bool agree = shell_args != nullptr && shell_count == argc;
    for (int i = 1; agree && i < argc; ++i) agree = std::wstring_view(shell_args[i]) == argv[i];
    LocalFree(shell_args);

    std::string record = "program=" + utf8(program) + "\nargv0=" + hex(utf8(argv[0])) +
                         "\ncwd=" + utf8(folder) + "\n" + streams + "console=" + console +
                         "\nparsers=" + (agree ? "agree" : "differ") + "\n";
    for (int i = 1; i < argc; ++i) record += "argx=" + hex(utf8(argv[i])) + "\n";

    const std::wstring out = variable(L"ORVANE_TEST_RECORDS") + L"\\" + std::to_wstring(GetCurrentProcessId());
    const std::wstring part = out + L".part";
    HANDLE file = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
    CloseHandle(file);
    if (!ok || !MoveFileExW(part.c_str(), out.c_str(), MOVEFILE_REPLACE_EXISTING)) return 1;
    return 0;
}
