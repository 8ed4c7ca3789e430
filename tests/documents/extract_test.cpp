#include "documents/extract.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "base/text.hpp"
#include "documents/chunk.hpp"
#include "documents/pdf_fixture.hpp"
#include "documents/search.hpp"
#include "support/system_fixtures.hpp"

namespace orvane::documents {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

TEST(DocumentFormats, AreKnownByExtensionInAnyCase) {
    const std::pair<const char*, std::optional<Format>> cases[] = {
        {"notes.txt", Format::text},
        {"NOTES.TXT", Format::text},
        {"a.text", Format::text},
        {"guide.md", Format::markdown},
        {"guide.Markdown", Format::markdown},
        {"paper.PDF", Format::pdf},
        {"photo.jpg", std::nullopt},
        {".md", std::nullopt},
        {"README", std::nullopt},
        {"archive.pdf.gz", std::nullopt},
    };
    for (const auto& [name, format] : cases) EXPECT_EQ(format_of(name), format) << name;
}

TEST(Markdown, SectionsTakeTheirHeadingAndCodeFencesHideHeadingLikeLines) {
    const auto sections = markdown_sections(
        "Preface line.\n"
        "# Installing ##\n"
        "Run the installer.\n"
        "```sh\n# not a heading\n```\n"
        "## Set-up\n"
        "Pick a folder.\n"
        "#hashtag is text\n");
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0].heading, "");
    EXPECT_EQ(sections[1].heading, "Installing");
    EXPECT_NE(sections[1].text.find("# not a heading"), std::string::npos);
    EXPECT_EQ(sections[2].heading, "Set-up");
    EXPECT_NE(sections[2].text.find("#hashtag is text"), std::string::npos);
}

TEST(PlainText, IsUtf8WithOrWithoutAMarkElseOneByteACharacterAndNeverBinary) {
    EXPECT_EQ(decode_text("\xEF\xBB\xBFgr\xC3\xBC\xC3\x9F").value(), "gr\xC3\xBC\xC3\x9F");
    EXPECT_EQ(decode_text("caf\xE9").value(), "caf\xC3\xA9");
    const auto binary = decode_text(std::string("PK\x03\x04\0\0", 6));
    ASSERT_FALSE(binary);
    EXPECT_EQ(binary.error().message, "is not text (it holds binary data)");
}

TEST(Chunks, CoverTheTextAtBoundariesWithOverlapAndNeverSplitACharacter) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "Sentence " + std::to_string(i) + " über alles. ";
    text += std::string(5000, 'x');  // one "word" longer than a chunk
    const ChunkSize size{400, 60};
    const auto chunks = chunk_text(text, size);
    ASSERT_GT(chunks.size(), 10u);
    EXPECT_EQ(chunks.front().start, 0u);
    EXPECT_EQ(chunks.back().end, text.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto& chunk = chunks[i];
        EXPECT_LT(chunk.start, chunk.end);
        EXPECT_LE(chunk.end - chunk.start, size.target + size.target / 4);
        EXPECT_TRUE(
            is_valid_utf8(std::string_view(text).substr(chunk.start, chunk.end - chunk.start)));
        if (i > 0) {
            EXPECT_GT(chunk.start, chunks[i - 1].start);
            EXPECT_LE(chunk.start, chunks[i - 1].end)
                << "a gap between chunks " << i - 1 << " and " << i;
        }
    }
    EXPECT_TRUE(chunk_text("   \n\n\t ").empty());
}

TEST(Pdf, GivesEachPageItsNumberAndNamesWhatIsWrongWithABadOne) {
    TempDir dir;
    const fs::path good = dir.path() / "paper.pdf";
    test::write_file(good, test::pdf_of_pages({{"Introduction to lighthouses"},
                                               {"Second page about fog"},
                                               {"Third page: the keeper logbook"}}));
    const auto pages = extract(good, Format::pdf);
    if (reads_pdf_text) {
        ASSERT_TRUE(pages) << pages.error().message;
        ASSERT_EQ(pages.value().size(), 3u);
        EXPECT_EQ(pages.value()[2].page, 3);
        EXPECT_NE(pages.value()[2].text.find("keeper logbook"), std::string::npos);
    } else {
        ASSERT_FALSE(pages);
        EXPECT_EQ(pages.error().message, "is a PDF, and PDFs are not read on Windows yet");
    }

    std::vector<std::pair<std::string, std::string>> bad = {
        {"this is a text file that only has a PDF's name",
         "is not a PDF (it does not begin as one)"},
    };
    if (reads_pdf_text) {
        bad.emplace_back("%PDF-1.4\n garbage garbage", "is a damaged PDF that cannot be read");
    }
    for (const auto& [content, reason] : bad) {
        test::write_file(dir.path() / "bad.pdf", content);
        const auto read = extract(dir.path() / "bad.pdf", Format::pdf);
        ASSERT_FALSE(read) << content;
        EXPECT_EQ(read.error().message, reason);
    }
}

TEST(Extract, RefusesAFileTooLargeAndOneThatCannotBeOpened) {
    TempDir dir;
    const fs::path large = dir.path() / "huge.txt";
    test::make_sparse_file(large, 200ull * 1024 * 1024);
    const auto refused = extract(large, Format::text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "is larger than 100 MB (200 MB), the most a document may be");

    const fs::path locked = dir.path() / "locked.txt";
    test::write_file(locked, "secret");
#ifdef _WIN32
    // What Windows users meet: a file another program holds open without
    // sharing it (as an editor may hold what it has open).
    const HANDLE held = CreateFileW(locked.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const auto unreadable = extract(locked, Format::text);
    const auto pdf = extract(locked, Format::pdf);
    CloseHandle(held);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message,
              "cannot be opened: " + test::system_text(ERROR_SHARING_VIOLATION));
    ASSERT_FALSE(pdf);
    EXPECT_EQ(pdf.error().message, unreadable.error().message);
    // Let go, it is read.
    EXPECT_TRUE(extract(locked, Format::text));
#else
    fs::permissions(locked, fs::perms::none);
    fs::permissions(dir.path(), fs::perms::all);
    // Root reads any file: the check runs as nobody for its duration.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(seteuid(65534), 0);
    }
    const auto unreadable = extract(locked, Format::text);
    if (root) {
        ASSERT_EQ(seteuid(0), 0);
    }
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message, "cannot be opened: Permission denied");
#endif
}

TEST(FullTextQuery, QuotesEveryWordSoNothingTypedIsQuerySyntax) {
    EXPECT_EQ(full_text_query("Where's the \"keeper\" NOT fog*?"),
              "\"Where\" OR \"s\" OR \"the\" OR \"keeper\" OR \"NOT\" OR \"fog\"");
    EXPECT_EQ(full_text_query("  ?!  "), "");
}

TEST(Excerpt, FoldsWhitespaceAndCutsAtAWord) {
    EXPECT_EQ(excerpt_of("  one\n\n two\tthree  "), "one two three");
    EXPECT_EQ(excerpt_of("alpha beta gamma delta", 12), "alpha beta…");
}

}  // namespace
}  // namespace orvane::documents
