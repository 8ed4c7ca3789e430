/*
 * Checks how the font stacks a stylesheet declares are cut down to families that have a font.
 * pruned_font_rule builds the replacement :root rule from the CSS and a lookup function, with
 * split_families and family_name reading the names and with_head_style placing the rule in the
 * page. fontconfig_has_family is tried against a real configuration. FontStacks joins the steps:
 * start() takes a loader and the page's path, and apply() then adds the rule to a document if it
 * is ready within the given time.
 */
#include "gtk/font_stacks.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>

using namespace orvane::shell::gtk;

namespace {

// The transparent std::less<> lets the set be searched with a string_view without building a
// string. The names move into the returned function, but asked stays a plain pointer, so that
// vector must outlive it.
std::function<bool(std::string_view)> present(std::set<std::string, std::less<>> names,
                                               std::vector<std::string>* asked = nullptr) {
    return [names = std::move(names), asked](std::string_view name) {
        if (asked) asked->emplace_back(name);
        return names.contains(name);
    };
}

}  // namespace

TEST(FontStacks, RestatesEachStackWithoutTheFamiliesNoFontAnswers) {
    const std::string css =
        ":root{--grey-50:#fafafa;--font-sans:-apple-system, BlinkMacSystemFont, \"Segoe UI\", Roboto,"
        " sans-serif, \"Noto Color Emoji\";--font-code:\"JetBrains Mono\", Menlo, monospace}"
        "body{font-family:var(--font-sans)}pre{font-family:var(--font-code)}";
    std::vector<std::string> asked;
    // With Roboto alone present, the first stack keeps it and sans-serif and loses even the emoji
    // family after the generic one. The second is left with monospace. --grey-50 is no font stack
    // and is not restated.
    EXPECT_EQ(pruned_font_rule(css, present({"Roboto"}, &asked)),
              ":root{--font-sans:Roboto,sans-serif;--font-code:monospace;}");
    // Generic families are never looked up; each name is looked up once.
    EXPECT_EQ(asked, (std::vector<std::string>{"-apple-system", "BlinkMacSystemFont", "Segoe UI", "Roboto",
                                               "Noto Color Emoji", "JetBrains Mono", "Menlo"}));
}

TEST(FontStacks, LeavesAloneWhatItCannotRestateFaithfully) {
    // Finds no family at all, so whatever a rule below still holds is a generic name. An empty
    // expected string means that no rule is produced.
    const auto nothing = present({});
    const std::pair<const char*, const char*> cases[] = {
        // Nothing to leave out: nothing to say.
        {":root{--font-ui:system-ui, sans-serif}", ""},
        // Set differently elsewhere: which one applies is the cascade's.
        {":root{--font-ui:Menlo, monospace}.dark{--font-ui:Monaco, monospace}", ""},
        // The same value twice is one stack.
        {":root{--font-ui:Menlo, monospace}.dark{--font-ui:Menlo, monospace}", ":root{--font-ui:monospace;}"},
        // Not a plain list of names.
        {":root{--font-ui:var(--font-base), Menlo}", ""},
        {":root{--font-ui:inherit}", ""},
        {":root{--font-ui:Menlo !important}", ""},
        {":root{--font-ui:\"Menlo, monospace}", ""},
        // Never an empty stack.
        {":root{--font-ui:Menlo, Monaco}", ""},
        // A quoted generic name is a family name like any other.
        {":root{--font-ui:\"serif\", serif}", ":root{--font-ui:serif;}"},
        // A comma inside quotes belongs to the name.
        {":root{--font-ui:\"A, B\", sans-serif}", ":root{--font-ui:sans-serif;}"},
        // Used, not declared.
        {"p{font-family:var(--font-ui)}", ""},
    };
    for (const auto& [css, rule] : cases) {
        SCOPED_TRACE(css);
        EXPECT_EQ(pruned_font_rule(css, nothing), rule);
    }
}

TEST(FontStacks, NamesAreReadAsCssWritesThem) {
    EXPECT_EQ(family_name("\"Segoe UI\""), "Segoe UI");
    EXPECT_EQ(family_name("'Segoe UI'"), "Segoe UI");
    // Outside quotes a run of spaces counts as one, so the name compares equal to its quoted form.
    EXPECT_EQ(family_name("Segoe   UI"), "Segoe UI");
    EXPECT_EQ(family_name("\"A \\\"B\\\"\""), "A \"B\"");
    EXPECT_EQ(split_families(" a , \"b, c\" ,d").size(), 3u);
    // One empty entry voids the whole list and not just itself, so a malformed stack yields no
    // names to work with.
    EXPECT_TRUE(split_families("a,,b").empty());
}

TEST(FontStacks, TheRuleGoesLastInTheHead) {
    const std::string rule = ":root{--font-ui:serif;}";
    // The closing tag is found despite its capitals and the space before >. The style goes after
    // the linked stylesheet because, of two :root rules of equal weight, the later one wins.
    EXPECT_EQ(with_head_style("<html><HEAD><link rel=\"stylesheet\" href=\"/a.css\"></HEAD ><body></body>", rule),
              "<html><HEAD><link rel=\"stylesheet\" href=\"/a.css\"><style>:root{--font-ui:serif;}</style>"
              "</HEAD ><body></body>");
    EXPECT_EQ(with_head_style("<body>no head</body>", rule), "<body>no head</body>");
    EXPECT_EQ(with_head_style("<head></head>", ""), "<head></head>");
}

// Against fontconfig itself: a configuration of the system's fonts with
// aliases of each kind added, for names no font has.
TEST(FontStacks, FamiliesAreFoundAsTheWebEngineFindsThem) {
    FcConfig* system = FcInitLoadConfigAndFonts();
    ASSERT_NE(system, nullptr);
    std::unique_ptr<FcPattern, void (*)(FcPattern*)> pattern(
        FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif")), FcPatternDestroy);
    // Fontconfig expects both substitutions on a pattern before FcFontMatch: the configuration's
    // rules first, then defaults for what is still unset.
    FcConfigSubstitute(system, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result;
    std::unique_ptr<FcPattern, void (*)(FcPattern*)> match(FcFontMatch(system, pattern.get(), &result),
                                                            FcPatternDestroy);
    FcChar8* family = nullptr;
    if (!match || FcPatternGetString(match.get(), FC_FAMILY, 0, &family) != FcResultMatch)
        GTEST_SKIP() << "no fonts installed";
    // Copied because FcPatternGetString returns a pointer into the pattern, which match still
    // owns.
    const std::string installed(reinterpret_cast<const char*>(family));
    FcConfigDestroy(system);

    // Four invented names all point to the one family known to be installed, so the kind of alias
    // and its binding are what can make their results differ.
    const std::string xml =
        "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"fonts.dtd\"><fontconfig>"
        "<include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>"
        "<alias binding=\"same\"><family>Orvane Same</family><prefer><family>" + installed +
        "</family></prefer></alias>"
        "<alias binding=\"strong\"><family>Orvane Strong</family><accept><family>" + installed +
        "</family></accept></alias>"
        "<alias><family>Orvane Preferred</family><prefer><family>" + installed + "</family></prefer></alias>"
        "<alias><family>Orvane Default</family><default><family>" + installed + "</family></default></alias>"
        "</fontconfig>";
    FcConfig* config = FcConfigCreate();
    ASSERT_TRUE(FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(xml.c_str()), FcTrue));
    // Parsing only records the font directories and rules. The fonts have to be scanned here
    // before a lookup can find them.
    ASSERT_TRUE(FcConfigBuildFonts(config));

    const std::pair<std::string, bool> cases[] = {
        {installed, true},
        {"Orvane Same", true},
        {"Orvane Strong", true},
        // A weak alias put before the name still stands in for it.
        {"Orvane Preferred", true},
        // A default is what any name falls back to: passed over.
        {"Orvane Default", false},
        {"Orvane Nowhere", false},
        {"-apple-system", false},
    };
    for (const auto& [name, found] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fontconfig_has_family(config, name), found);
    }
    FcConfigDestroy(config);
}

TEST(FontStacks, TheDocumentDoesNotWaitLongForTheRule) {
    std::promise<void> release;
    // A shared_future can be copied, which lets the loader be kept in a copyable function object,
    // and its wait() is const, so the lambda need not be mutable.
    std::shared_future<void> released = release.get_future().share();
    FontStacks stacks;
    stacks.start(
        [released](std::string_view path) -> std::string {
            // Holds back the page itself, so no stylesheet link is known and no rule can exist
            // until the test releases it.
            if (path == "/index.html") {
                released.wait();
                return "<head><link rel=\"stylesheet\" href=\"/a.css\"></head>";
            }
            return ":root{--font-ui:\"Orvane Nowhere\", serif}";
        },
        "/index.html");
    // Once the 20 milliseconds are up the document comes back unchanged, not late.
    EXPECT_EQ(stacks.apply("<head></head>", std::chrono::milliseconds(20)), "<head></head>");
    release.set_value();
    // The earlier timeout does not give up the work: after the release the same object delivers
    // the rule. Ten seconds is an upper bound on the wait.
    EXPECT_EQ(stacks.apply("<head></head>", std::chrono::seconds(10)), "<head><style>:root{--font-ui:serif;}</style></head>");
}
