// The Windows executable as it was built: what Windows reads from its
// resources, and what a start without the web view's runtime does.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#include "shell_win32/registry.hpp"
#include "errors.hpp"
#include "support/system_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::test::TempDir;

fs::path desktop_executable() {
    std::wstring own(32768, L'\0');
    own.resize(GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
    return fs::weakly_canonical(fs::path(own).parent_path() / fs::path(ORVANE_DESKTOP_RELATIVE));
}

// The executable loaded for its resources only.
class Resources : public testing::Test {
protected:
    void SetUp() override {
        module_ = LoadLibraryExW(desktop_executable().c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module_, nullptr) << GetLastError();
    }
    void TearDown() override {
        if (module_ != nullptr) FreeLibrary(module_);
    }

    std::string resource(LPCWSTR type, LPCWSTR name) const {
        HRSRC found = FindResourceW(module_, name, type);
        if (found == nullptr) return {};
        HGLOBAL loaded = LoadResource(module_, found);
        const auto* bytes = static_cast<const char*>(LockResource(loaded));
        return std::string(bytes, SizeofResource(module_, found));
    }

    HMODULE module_ = nullptr;
};

#pragma pack(push, 2)
struct GroupHeader {
    WORD reserved, type, count;
};
struct GroupEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bit_count;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

TEST_F(Resources, TheIconGroupHoldsSixSizesAt32BitsEach) {
    const std::string group = resource(RT_GROUP_ICON, MAKEINTRESOURCEW(32512));
    ASSERT_GE(group.size(), sizeof(GroupHeader));
    GroupHeader header;
    std::memcpy(&header, group.data(), sizeof header);
    ASSERT_EQ(header.type, 1);  // icons, not cursors
    ASSERT_EQ(group.size(), sizeof header + header.count * sizeof(GroupEntry));

    std::vector<int> sizes;
    for (int i = 0; i < header.count; ++i) {
        GroupEntry entry;
        std::memcpy(&entry, group.data() + sizeof header + i * sizeof(GroupEntry), sizeof entry);
        const int size = entry.width == 0 ? 256 : entry.width;
        sizes.push_back(size);
        EXPECT_EQ(entry.bit_count, 32) << size;

        // The image itself says the same: a PNG or a 32-bit bitmap of that size.
        const std::string image = resource(RT_ICON, MAKEINTRESOURCEW(entry.id));
        ASSERT_EQ(image.size(), entry.bytes) << size;
        if (image.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
            const auto be32 = [&](std::size_t at) {
                return (static_cast<unsigned char>(image[at]) << 24) |
                       (static_cast<unsigned char>(image[at + 1]) << 16) |
                       (static_cast<unsigned char>(image[at + 2]) << 8) |
                       static_cast<unsigned char>(image[at + 3]);
            };
            EXPECT_EQ(be32(16), static_cast<unsigned>(size));
            EXPECT_EQ(be32(20), static_cast<unsigned>(size));
            EXPECT_EQ(image[24], 8);  // bits per channel
            EXPECT_EQ(image[25], 6);  // RGBA
        } else {
            BITMAPINFOHEADER bitmap;
            ASSERT_GE(image.size(), sizeof bitmap);
            std::memcpy(&bitmap, image.data(), sizeof bitmap);
            EXPECT_EQ(bitmap.biWidth, size);
            EXPECT_EQ(bitmap.biHeight, 2 * size);  // colour and mask, stacked
            EXPECT_EQ(bitmap.biBitCount, 32);
        }
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));

    // What the shell asks for when it draws the program.
    HICON icon = static_cast<HICON>(LoadImageW(module_, MAKEINTRESOURCEW(32512), IMAGE_ICON, 48, 48, 0));
    EXPECT_NE(icon, nullptr);
    if (icon != nullptr) DestroyIcon(icon);
}

TEST_F(Resources, VersionInformationNamesTheProductAndItsMaker) {
    const std::wstring file = desktop_executable().wstring();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> data(size);
    ASSERT_TRUE(GetFileVersionInfoW(file.c_str(), 0, size, data.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(1, 0));  // 0.1
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);             // .0.0
    EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(1, 0));
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    struct Value {
        const wchar_t* name;
        const char* text;
    };
    const Value values[] = {
        {L"CompanyName", "belvora"}, {L"FileDescription", "orvane"}, {L"ProductName", "orvane"},
        {L"FileVersion", "0.1.0"},   {L"ProductVersion", "0.1.0"},
    };
    for (const auto& v : values) {
        wchar_t* text = nullptr;
        const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + v.name;
        ASSERT_TRUE(VerQueryValueW(data.data(), key.c_str(), reinterpret_cast<void**>(&text), &length))
            << orvane::test::narrow(v.name);
        EXPECT_EQ(orvane::test::narrow(text), v.text) << orvane::test::narrow(v.name);
    }
}

TEST_F(Resources, TheManifestAsksForCommonControlsSixAndNothingElse) {
    const std::string manifest = resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
    ASSERT_FALSE(manifest.empty());
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (auto at = manifest.find(what); at != std::string::npos; at = manifest.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("<dependency>"), 1u);
    EXPECT_EQ(count("<assemblyIdentity"), 1u);
    EXPECT_EQ(count("name=\"Microsoft.Windows.Common-Controls\""), 1u);
    EXPECT_EQ(count("version=\"6.0.0.0\""), 1u);
    // No other request: no privilege level, no compatibility or DPI settings.
    for (const char* other : {"trustInfo", "compatibility", "application", "windowsSettings", "file "}) {
        EXPECT_EQ(count(other), 0u) << other;
    }
}

TEST(Executable, IsAWindowedProgram) {
    const std::string image = orvane::test::read_file(desktop_executable());
    ASSERT_GT(image.size(), 0x100u);
    LONG pe_offset = 0;
    std::memcpy(&pe_offset, image.data() + 0x3c, sizeof pe_offset);
    IMAGE_NT_HEADERS64 headers;
    std::memcpy(&headers, image.data() + pe_offset, sizeof headers);
    EXPECT_EQ(headers.Signature, IMAGE_NT_SIGNATURE);
    EXPECT_EQ(headers.FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
    EXPECT_EQ(headers.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

struct FoundBox {
    DWORD process = 0;
    HWND dialog = nullptr;
};

BOOL CALLBACK find_box(HWND hwnd, LPARAM param) {
    auto* found = reinterpret_cast<FoundBox*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(hwnd, &owner);
    wchar_t name[64] = {};
    GetClassNameW(hwnd, name, 64);
    if (owner == found->process && std::wstring(name) == L"#32770") {
        found->dialog = hwnd;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK collect_text(HWND hwnd, LPARAM param) {
    wchar_t name[64] = {};
    GetClassNameW(hwnd, name, 64);
    std::wstring text(4096, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), 4096)));
    *reinterpret_cast<std::wstring*>(param) += std::wstring(name) + L":" + text + L"|";
    return TRUE;
}

TEST(Executable, WithoutTheWebViewRuntimeSaysWhereToGetItThenFails) {
    orvane::test::RuntimeRecords none;
    TempDir folder;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    const std::wstring program = desktop_executable().wstring();
    std::wstring line = L"\"" + program + L"\"";
    PROCESS_INFORMATION process{};
    const bool started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, folder.path().c_str(), &startup, &process);
    CloseHandle(write_end);
    ASSERT_TRUE(started) << GetLastError();

    // A windowed program never just vanishes: it says what it needs in a
    // message box, which stays until it is dismissed.
    FoundBox box{process.dwProcessId};
    for (int i = 0; i < 600 && !box.dialog; ++i) {
        if (WaitForSingleObject(process.hProcess, 100) == WAIT_OBJECT_0) break;
        EnumWindows(find_box, reinterpret_cast<LPARAM>(&box));
    }
    std::wstring text;
    if (box.dialog) {
        // The box exists a moment before its text is in.
        for (int i = 0; i < 100 && text.find(L"WebView2") == std::wstring::npos; ++i) {
            Sleep(50);
            text.clear();
            EnumChildWindows(box.dialog, collect_text, reinterpret_cast<LPARAM>(&text));
        }
        PostMessageW(box.dialog, WM_COMMAND, IDOK, 0);
    }

    // Read until the program ends, not until the pipe closes: in a fresh
    // Wine prefix the program's first window starts Wine's desktop process
    // (explorer.exe /desktop), which keeps the pipe's writing end open and
    // outlives the program, so the pipe closed only at the test's limit.
    std::string output;
    const auto drain = [&] {
        DWORD waiting = 0;
        char buffer[4096];
        DWORD n = 0;
        while (PeekNamedPipe(read_end, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0 &&
               ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) {
            output.append(buffer, n);
        }
    };
    for (int i = 0; i < 600 && WaitForSingleObject(process.hProcess, 100) != WAIT_OBJECT_0; ++i) drain();
    drain();
    CloseHandle(read_end);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    ASSERT_NE(box.dialog, nullptr) << output;
    SCOPED_TRACE(orvane::shell::win32::to_utf8(text));
    EXPECT_NE(text.find(L"WebView2 Runtime"), std::wstring::npos);
    EXPECT_NE(text.find(L"not installed"), std::wstring::npos);
    EXPECT_NE(text.find(L"https://go.microsoft.com/fwlink/p/?LinkId=2124703"), std::wstring::npos);
    // Then the fatal path: recorded by the crash hook, status 101.
    EXPECT_EQ(status, 101u) << output;
    EXPECT_TRUE(fs::exists(folder.path() / "orvane_crash.log")) << output;
}

}  // namespace
