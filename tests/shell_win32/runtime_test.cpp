// Finding the runtime from install records in the test's own Wine prefix.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "registry.hpp"
#include "runtime.hpp"
#include "errors.hpp"
#include "support/system_fixtures.hpp"

namespace fs = std::filesystem;
using namespace orvane::shell::wv2;
using orvane::test::RuntimeRecords;
using orvane::test::record_runtime;

namespace {

// A runtime folder named after its version, with or without its library.
fs::path runtime_folder(const fs::path& root, const std::string& version, bool with_library) {
    // The version is the folder's own name, as in Application/120.0.2210.91, and this folder is
    // what the tests put into the install record.
    const fs::path folder = root / "Application" / version;
    fs::create_directories(folder / "EBWebView" / "x64");
    // Two bytes are enough for the lookup, which accepts this file as a library; loading it is
    // another matter, as the last test shows. The temporary stream closes at the end of the
    // statement, so the file is complete on return.
    if (with_library) std::ofstream(folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll") << "MZ";
    return folder;
}

}  // namespace

TEST(RuntimeVersion, ReadsFourDottedNumbers) {
    // The extra parentheses keep the macro from splitting the braces at their commas.
    EXPECT_EQ(parse_version(L"120.0.2210.91"), (Version{120, 0, 2210, 91}));
    EXPECT_EQ(parse_version(L"86.0.616.0"), kOldestRuntime);
    // In turn: nothing, too few parts, too many, an empty part, a letter, no number at all, and a
    // part of ten digits. That last value would still fit in 32 bits, so the parser's limit is
    // tighter than overflow.
    for (const wchar_t* bad : {L"", L"120", L"120.0.2210", L"120.0.2210.91.1", L"120..2210.91",
                               L"120.0.2210.x", L"Application", L"1234567890.0.0.0"})
        EXPECT_FALSE(parse_version(bad)) << orvane::shell::win32::to_utf8(bad);
}

TEST(RuntimeLookupTest, FindsPerMachineThenPerUserAndTellsMissingFromTooOld) {
    // Clears the records now and again at the end, even when an ASSERT leaves the test early.
    RuntimeRecords records;
    orvane::test::TempDir temp;
    const fs::path machine = runtime_folder(temp.path() / "machine", "120.0.2210.91", true);
    const fs::path user = runtime_folder(temp.path() / "user", "121.0.1.0", true);
    const fs::path old = runtime_folder(temp.path() / "old", "85.0.564.70", true);
    const fs::path hollow = runtime_folder(temp.path() / "hollow", "122.0.0.0", false);

    EXPECT_EQ(find_runtime().outcome, RuntimeLookup::Outcome::not_installed);

    ASSERT_TRUE(record_runtime(HKEY_CURRENT_USER, orvane::test::kBeta, user.wstring()));
    RuntimeLookup found = find_runtime();
    // ASSERT, because the fields below mean something only for a runtime that was found.
    ASSERT_EQ(found.outcome, RuntimeLookup::Outcome::found);
    EXPECT_EQ(found.runtime.folder, user.wstring());
    EXPECT_EQ(found.runtime.version, (Version{121, 0, 1, 0}));
    EXPECT_EQ(found.runtime.library, (user / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll").wstring());

    // A per-machine install comes first.
    ASSERT_TRUE(record_runtime(HKEY_LOCAL_MACHINE, orvane::test::kCanary, machine.wstring()));
    // The machine's 120 wins over the user's 121, so the place of the install counts before the
    // version.
    found = find_runtime();
    ASSERT_EQ(found.outcome, RuntimeLookup::Outcome::found);
    EXPECT_EQ(found.runtime.folder, machine.wstring());

    // Too old, or without its library: passed over for the next one.
    ASSERT_TRUE(record_runtime(HKEY_LOCAL_MACHINE, orvane::test::kStable, old.wstring()));
    ASSERT_TRUE(record_runtime(HKEY_LOCAL_MACHINE, orvane::test::kBeta, hollow.wstring()));
    EXPECT_EQ(find_runtime().runtime.folder, machine.wstring());

    // With the old install alone, the result names its version instead of reporting that nothing
    // is there.
    orvane::test::forget_runtimes();
    ASSERT_TRUE(record_runtime(HKEY_LOCAL_MACHINE, orvane::test::kStable, old.wstring()));
    RuntimeLookup too_old = find_runtime();
    EXPECT_EQ(too_old.outcome, RuntimeLookup::Outcome::too_old);
    EXPECT_EQ(too_old.newest_old, L"85.0.564.70");

    orvane::test::forget_runtimes();
    ASSERT_TRUE(record_runtime(HKEY_CURRENT_USER, orvane::test::kStable, hollow.wstring()));
    // A folder without its library does not count as an install, whatever its version.
    EXPECT_EQ(find_runtime().outcome, RuntimeLookup::Outcome::not_installed);
}

TEST(RuntimeLookupTest, AnInstalledRuntimeThatWillNotLoadIsAFailureOfItsOwn) {
    orvane::test::TempDir temp;
    const fs::path folder = runtime_folder(temp.path(), "120.0.2210.91", true);
    // Built by hand, so neither the registry nor the lookup takes part. The version is acceptable
    // and the file exists, which leaves its two-byte content as the reason for the failure.
    Runtime broken{folder.wstring(),
                   (folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll").wstring(),
                   {120, 0, 2210, 91}};
    auto loaded = load_runtime(broken);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message.find("could not be loaded"), std::string::npos)
        << loaded.error().message;
}
