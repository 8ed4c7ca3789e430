#include "commands/ai/model_listing.hpp"
#include "commands/ai/offline_model_json.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <shlobj.h>

#include "support/win32_handles.hpp"
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include <fstream>
#include <map>

#include "platform/platform.hpp"
#include "support/standin_engine.hpp"

namespace orvane::ai {
namespace {

using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr std::uint64_t MiB = 1048576;

// The system's record of the user's home, asked another way.
std::string account_home() {
#ifdef _WIN32
    wchar_t profile[MAX_PATH];
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, 0, profile))) return "C:\\";
    return test::narrow(profile);
#else
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_dir : "/";
#endif
}

TEST(GetModelsDirectory, UsesUserprofileThenHomeThenTheAccountRecord) {
    struct Case {
        std::optional<std::string> userprofile;
        std::optional<std::string> home;
        std::string folder;
    };
#ifdef _WIN32
    const Case cases[] = {
        {std::nullopt, "C:\\Users\\ada", "C:\\Users\\ada\\.orvane\\models"},
        {"C:\\Users\\ada", "/home/ada", "C:\\Users\\ada\\.orvane\\models"},
        {"C:\\Users\\ada\\", std::nullopt, "C:\\Users\\ada\\.orvane\\models"},
        {"C:\\Users\\\xC3\xA5sa", std::nullopt, "C:\\Users\\\xC3\xA5sa\\.orvane\\models"},
        // An unpaired surrogate is not valid Unicode: skipped, as if unset.
        {"C:\\Users\\\xFF", "D:\\ada", "D:\\ada\\.orvane\\models"},
        // Empty is set, but names no folder.
        {"", "D:\\ada", "D:\\ada\\.orvane\\models"},
        {std::nullopt, "", account_home() + "\\.orvane\\models"},
        {std::nullopt, std::nullopt, account_home() + "\\.orvane\\models"},
    };
#else
    const Case cases[] = {
        {std::nullopt, "/home/ada", "/home/ada/.orvane/models"},
        {"/profiles/ada", "/home/ada", "/profiles/ada/.orvane/models"},
        {std::nullopt, "/home/ada/", "/home/ada/.orvane/models"},
        // Not valid Unicode: skipped, as if unset.
        {"/profiles/\xFF", "/home/ada", "/home/ada/.orvane/models"},
        // Empty names no folder; it would make the path relative.
        {"", "/home/ada", "/home/ada/.orvane/models"},
        {std::nullopt, "", account_home() + "/.orvane/models"},
        {std::nullopt, std::nullopt, account_home() + "/.orvane/models"},
    };
#endif
    for (const auto& c : cases) {
        ScopedEnv userprofile("USERPROFILE", c.userprofile);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(get_models_directory(), c.folder)
            << c.userprofile.value_or("(unset)") << " " << c.home.value_or("(unset)");
    }
}

// The catalog as published: each row's texts, and the publisher account of
// its download address.
struct CatalogRow {
    const char* id;
    const char* name;
    const char* size;
    const char* parameters;
    const char* account;
};
const CatalogRow catalog[] = {
    {"llama-3.1-8b", "Llama 3.1 8B Instruct", "4.9 GB", "8.0B", "bartowski"},
    {"deepseek-r1-8b", "DeepSeek R1 Distill Llama 8B", "4.9 GB", "8.0B", "unsloth"},
    {"qwen-2.5-7b", "Qwen 2.5 7B Instruct", "4.7 GB", "7.6B", "Qwen"},
    {"mistral-7b", "Mistral 7B Instruct v0.3", "4.4 GB", "7.2B", "bartowski"},
    {"gemma-2-9b", "Gemma 2 9B Instruct", "5.5 GB", "9.2B", "bartowski"},
    {"llama-3.2-3b", "Llama 3.2 3B Instruct", "2.0 GB", "3.2B", "bartowski"},
    {"gemma-2b", "Gemma 2 2B Instruct", "1.6 GB", "2.6B", "bartowski"},
    {"phi-3.5-mini", "Phi 3.5 Mini Instruct", "2.2 GB", "3.8B", "bartowski"},
    {"llama-3.2-1b", "Llama 3.2 1B Instruct", "780 MB", "1.2B", "bartowski"},
    {"deepseek-r1-1.5b", "DeepSeek R1 Distill Qwen 1.5B", "1.1 GB", "1.7B", "unsloth"},
    {"qwen-2.5-0.5b", "Qwen 2.5 0.5B Instruct", "390 MB", "0.5B", "Qwen"},
    {"quova-300m", "Belvora Quova 300M", "180 MB", "297M", "belvora"},
};

// The catalog file, read here independently of the generated header.
json catalog_file() {
    std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/src/models/catalog.json");
    return json::parse(in);
}

class ListOfflineModels : public testing::Test {
protected:
    TempDir home_;
    ScopedEnv userprofile_{"USERPROFILE", std::nullopt};
    ScopedEnv home_env_{"HOME", home_.path().string()};
    fs::path folder_ = home_.path() / ".orvane" / "models";
};

TEST_F(ListOfflineModels, AnEmptyFolderGivesTheCatalogAsPublished) {
    const auto rows = list_offline_models();
    EXPECT_TRUE(fs::is_directory(folder_)) << "the listing creates the folder";

    const json sources = catalog_file();
    ASSERT_EQ(rows.size(), std::size(catalog));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& want = catalog[i];
        const json& source = sources["models"][i];
        const std::string filename = source["filename"];
        EXPECT_EQ(rows[i].id, want.id);
        EXPECT_EQ(rows[i].name, want.name);
        EXPECT_EQ(rows[i].size, want.size);
        EXPECT_EQ(rows[i].parameters, want.parameters);
        EXPECT_FALSE(rows[i].installed);
        EXPECT_EQ(rows[i].filename, filename);
        EXPECT_EQ(source["account"], want.account) << want.id;
        EXPECT_EQ(rows[i].download_url, "https://huggingface.co/" + std::string(want.account) +
                                            "/" + std::string(source["repository"]) +
                                            "/resolve/main/" + filename);
    }
    EXPECT_EQ(rows[6].description,
              "Google high-performance lightweight model for general reasoning and coding");
    EXPECT_EQ(rows[11].description,
              "Belvora sovereign micro-model for instant queries and minimal memory systems");
}

TEST_F(ListOfflineModels, MergesWhatIsOnDiskIntoTheCatalogAndAddsCustomFiles) {
    fs::create_directories(folder_);
    auto sparse = [&](const std::string& name, std::uint64_t size) {
        test::make_sparse_file(folder_ / test::native_path(name), size);
    };
    std::error_code no_links;
    // Catalog files.
    sparse("Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf", 2'097'152'000);
    sparse("DeepSeek-R1-Distill-Llama-8B-Q4_K_M.gguf", 817'889'280);
    sparse("qwen2.5-7b-instruct-q4_k_m.gguf", 1000 * MiB);
    sparse("Mistral-7B-Instruct-v0.3-Q4_K_M.gguf", 1'048'261'427);  // 999.7 MiB
    sparse("gemma-2-9b-it-Q4_K_M.gguf", 0);
    sparse("PHI-3.5-MINI-INSTRUCT-Q4_K_M.GGUF", 4 * MiB);         // catalog name, other case
    fs::create_directory(folder_ / "gemma-2-2b-it-Q4_K_M.gguf");  // a folder is no model
    sparse("../elsewhere.bin", 300 * MiB);
    // Windows grants links to few accounts, and Wine to none.
    fs::create_symlink(home_.path() / ".orvane" / "elsewhere.bin",
                       folder_ / "Llama-3.2-1B-Instruct-Q4_K_M.gguf", no_links);
    const bool linked = !no_links;
    // Other files.
    sparse("MyModel.GGUF", 5 * MiB);
    sparse("my.model.v2.gguf", 0);
    sparse("gemma-2b.gguf", 3 * MiB);
    sparse("mod\xC3\xA8le \xE6\xA8\xA1\xE5\x9E\x8B.gguf", 2 * MiB);  // beyond any code page
    // Not text (an unpaired surrogate on Windows, where Wine cannot store one).
    const bool bad_name = test::try_write_file(folder_ / test::native_path("bad\xFF.gguf"), "");
    if (bad_name) sparse("bad\xFF.gguf", 7 * MiB);
    sparse("notes.txt", MiB);
    sparse(".gguf", MiB);
    fs::create_directory(folder_ / "x.gguf");
    if (linked) fs::create_symlink(folder_ / "gone.gguf", folder_ / "dangling.gguf");

    const auto rows = list_offline_models();

    struct Installed {
        std::size_t row;
        bool installed;
        const char* size;
    };
#ifdef _WIN32
    // The file system ignores letter case: the catalog's own lookup finds it.
    const Installed other_case = {7, true, "4 MB"};
#else
    const Installed other_case = {7, false, "2.2 GB"};
#endif
    const Installed catalog_rows[] = {
        {0, true, "2.0 GB"},  {1, true, "780 MB"},  {2, true, "1.0 GB"},   {3, true, "1000 MB"},
        {4, false, "5.5 GB"}, {5, false, "2.0 GB"}, {6, false, "1.6 GB"},  other_case,
        {8, linked, linked ? "300 MB" : "780 MB"},  {9, false, "1.1 GB"}, {10, false, "390 MB"},
        {11, false, "180 MB"},
    };
    ASSERT_GE(rows.size(), 12u);
    for (const auto& want : catalog_rows) {
        EXPECT_EQ(rows[want.row].installed, want.installed) << rows[want.row].id;
        EXPECT_EQ(rows[want.row].size, want.size) << rows[want.row].id;
        EXPECT_TRUE(rows[want.row].download_url.has_value());
    }

    // Custom rows come in the order the folder lists them.
    std::map<std::string, std::pair<std::string, std::string>> custom = {
        {"MyModel.GGUF", {"MyModel", "5 MB"}},
        {"my.model.v2.gguf", {"my.model.v2", "0 MB"}},
        {"gemma-2b.gguf", {"gemma-2b", "3 MB"}},  // ids need not be unique
        {"mod\xC3\xA8le \xE6\xA8\xA1\xE5\x9E\x8B.gguf", {"mod\xC3\xA8le \xE6\xA8\xA1\xE5\x9E\x8B", "2 MB"}},
    };
    if (bad_name) custom["bad\xEF\xBF\xBD.gguf"] = {"bad\xEF\xBF\xBD", "7 MB"};
    std::vector<std::string> expected_order;
    for (const auto& entry : fs::directory_iterator(folder_)) {
        const std::string name = to_utf8_lossy(test::text_of(entry.path().filename()));
        if (custom.count(name) != 0) expected_order.push_back(name);
    }
    ASSERT_EQ(rows.size(), 12 + custom.size());
    for (std::size_t i = 0; i < custom.size(); ++i) {
        const auto& row = rows[12 + i];
        ASSERT_EQ(row.filename, expected_order[i]);
        const auto& [id, size] = custom.at(row.filename);
        const json expected = {
            {"id", id},
            {"name", id},
            {"size", size},
            {"parameters", "Custom"},
            {"description", "Local custom GGUF model in ~/.orvane/models"},
            {"installed", true},
            {"filename", row.filename},
            {"download_url", nullptr},
        };
        EXPECT_EQ(json(row).dump(), expected.dump());
    }
}

TEST_F(ListOfflineModels, AFolderThatCannotBeListedLeavesTheCatalog) {
    // The models "folder" is a file: nothing can be created or listed there.
    test::write_file(home_.path() / ".orvane", "not a folder");
    const auto rows = list_offline_models();
    ASSERT_EQ(rows.size(), 12u);
    for (const auto& row : rows) EXPECT_FALSE(row.installed);
}

#ifdef _WIN32
// The search tries the host's own folder first, so a stand-in there is what
// runs instead of the real file manager (which, under Wine without a
// display, would never exit).
class FileManagerStandin {
public:
    FileManagerStandin() {
        std::wstring own(32768, L'\0');
        own.resize(GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
        path_ = fs::path(own).parent_path() / "explorer.exe";
        test::install_standin(path_);
    }
    ~FileManagerStandin() {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }

private:
    fs::path path_;
};
#endif

TEST(OpenModelsFolder, CreatesTheFolderAndHandsItToTheFileManager) {
    TempDir root;
    const fs::path records = root.path() / "records";
    fs::create_directories(records);
    ScopedEnv records_env("ORVANE_TEST_RECORDS", records.string());
    // A home with a space and a character beyond any code page.
    const fs::path home_folder = root.path() / test::native_path("home \xC3\xA5");
    ScopedEnv userprofile("USERPROFILE", std::nullopt);
    ScopedEnv home("HOME", test::text_of(home_folder));
    const fs::path folder = home_folder / ".orvane" / "models";
    {
#ifdef _WIN32
        FileManagerStandin standin;
        auto opened = open_models_folder();
#else
        test::make_executable(root.path() / "bin" / "xdg-open", test::standin_script);
        ScopedEnv path("PATH", (root.path() / "bin").string() + ":/usr/bin:/bin");
        auto opened = open_models_folder();
#endif
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        EXPECT_TRUE(fs::is_directory(folder));
        auto launched = test::wait_for_records(records, 1);
        ASSERT_EQ(launched.size(), 1u);
        EXPECT_EQ(launched[0].args, std::vector<std::string>{test::text_of(folder)});
        // The file manager keeps the host's streams.
#ifdef _WIN32
        EXPECT_EQ(launched[0].stderr_target, test::describe_handle(GetStdHandle(STD_ERROR_HANDLE)));
        EXPECT_NE(launched[0].stderr_target, "NUL");
#else
        EXPECT_EQ(launched[0].stderr_target, fs::read_symlink("/proc/self/fd/2").string());
#endif
    }
#ifdef _WIN32
    // The real file manager lies in the Windows folder, which the search
    // always reaches: it cannot be made missing here.
#else
    ScopedEnv path("PATH", (root.path() / "empty").string());
    auto missing = open_models_folder();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "program not found");
#endif
}

TEST(OfflineModelJson, MembersInOrder) {
    models::OfflineModel row{"gemma-2b", "Gemma 2 2B Instruct",       "1.6 GB",       "2.6B", "d",
                     true,       "gemma-2-2b-it-Q4_K_M.gguf", "https://hub/x"};
    EXPECT_EQ(
        nlohmann::ordered_json(row).dump(),
        R"({"id":"gemma-2b","name":"Gemma 2 2B Instruct","size":"1.6 GB","parameters":"2.6B",)"
        R"("description":"d","installed":true,"filename":"gemma-2-2b-it-Q4_K_M.gguf",)"
        R"("download_url":"https://hub/x"})");
}

}  // namespace
}  // namespace orvane::ai
