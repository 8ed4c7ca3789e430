#include "font_stacks.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <memory>
#include <regex>

namespace orvane::shell::gtk {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool quoted(std::string_view written) {
    return !written.empty() && (written.front() == '"' || written.front() == '\'');
}

// The end of a declaration's value: the first ";" or "}" outside quotes.
std::size_t value_end(std::string_view css, std::size_t from) {
    char quote = 0;
    for (std::size_t i = from; i < css.size(); ++i) {
        const char c = css[i];
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ';' || c == '}') {
            return i;
        }
    }
    return std::string_view::npos;
}

struct Declaration {
    std::string property;
    std::string value;
    bool repeated = false;
};

// Every `--font-*` custom property of `css` with its first value, in order.
std::vector<Declaration> font_declarations(std::string_view css) {
    std::vector<Declaration> found;
    for (std::size_t at = css.find("--font-"); at != std::string_view::npos;
         at = css.find("--font-", at + 1)) {
        // A declaration starts a block or follows another one.
        std::size_t before = at;
        while (before > 0 && is_space(css[before - 1])) --before;
        if (before > 0 && css[before - 1] != '{' && css[before - 1] != ';') continue;
        std::size_t name_end = at + 7;
        while (name_end < css.size() &&
               (std::isalnum(static_cast<unsigned char>(css[name_end])) || css[name_end] == '-'))
            ++name_end;
        std::size_t colon = name_end;
        while (colon < css.size() && is_space(css[colon])) ++colon;
        if (colon >= css.size() || css[colon] != ':') continue;
        const std::size_t end = value_end(css, colon + 1);
        if (end == std::string_view::npos) break;
        const std::string property(css.substr(at, name_end - at));
        const std::string value(trim(css.substr(colon + 1, end - colon - 1)));
        auto same = std::ranges::find(found, property, &Declaration::property);
        if (same == found.end()) found.push_back({property, value});
        else if (same->value != value) same->repeated = true;
        at = end;
    }
    return found;
}

}  // namespace

std::vector<std::string_view> split_families(std::string_view value) {
    std::vector<std::string_view> families;
    std::size_t start = 0;
    char quote = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        const char c = i < value.size() ? value[i] : ',';
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ',') {
            const std::string_view written = trim(value.substr(start, i - start));
            if (written.empty()) return {};
            families.push_back(written);
            start = i + 1;
        } else if (c == '(' || c == ')' || c == '{' || c == '}' || c == ';' || c == '<' ||
                   c == '>' || c == '!') {
            // A function, a keyword's priority or anything else than names.
            return {};
        }
    }
    if (quote) return {};
    return families;
}

std::string family_name(std::string_view written) {
    std::string name;
    if (quoted(written)) {
        const std::string_view inner = written.substr(1, written.size() - 2);
        for (std::size_t i = 0; i < inner.size(); ++i) {
            if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
            name += inner[i];
        }
        return name;
    }
    // Unquoted: identifiers separated by white space, which counts as one space.
    bool space = false;
    for (const char c : written) {
        if (is_space(c)) {
            space = true;
            continue;
        }
        if (space && !name.empty()) name += ' ';
        space = false;
        name += c;
    }
    return name;
}

bool is_generic_family(std::string_view name) {
    static constexpr std::array generic = {
        "serif",         "sans-serif", "monospace", "cursive",  "fantasy",
        "system-ui",     "ui-serif",   "ui-sans-serif", "ui-monospace", "ui-rounded",
        "emoji",         "math",       "fangsong",
    };
    if (name.size() > 8 && equal_ignoring_case(name.substr(0, 8), "-webkit-")) return true;
    return std::ranges::any_of(generic, [&](const char* g) { return equal_ignoring_case(name, g); });
}

std::string pruned_font_rule(std::string_view css,
                             const std::function<bool(std::string_view name)>& present) {
    static constexpr std::array keywords = {"inherit", "initial", "unset", "revert", "revert-layer", "default"};
    std::map<std::string, bool, std::less<>> known;
    const auto has = [&](const std::string& name) {
        std::string key = name;
        std::ranges::transform(key, key.begin(), [](unsigned char c) { return std::tolower(c); });
        auto it = known.find(key);
        if (it == known.end()) it = known.emplace(key, present(name)).first;
        return it->second;
    };

    std::string body;
    for (const Declaration& d : font_declarations(css)) {
        // A property set differently in several places is left to the cascade.
        if (d.repeated) continue;
        const std::vector<std::string_view> families = split_families(d.value);
        if (families.empty()) continue;
        std::string kept;
        bool dropped = false;
        bool plain = true;
        for (const std::string_view written : families) {
            const bool keyword = !quoted(written) && std::ranges::any_of(keywords, [&](const char* k) {
                return equal_ignoring_case(written, k);
            });
            if (keyword) plain = false;
            const std::string name = family_name(written);
            if (name.empty()) plain = false;
            if (!plain) break;
            if ((!quoted(written) && is_generic_family(name)) || has(name)) {
                if (!kept.empty()) kept += ',';
                kept += written;
            } else {
                dropped = true;
            }
        }
        if (!plain || !dropped || kept.empty()) continue;
        body += d.property + ':' + kept + ';';
    }
    return body.empty() ? std::string{} : ":root{" + body + '}';
}

std::string with_head_style(std::string_view html, std::string_view rule) {
    std::string out(html);
    if (rule.empty()) return out;
    static const std::regex head_end("</head\\s*>", std::regex::icase);
    std::match_results<std::string::const_iterator> m;
    if (!std::regex_search(out.cbegin(), out.cend(), m, head_end)) return out;
    out.insert(static_cast<std::size_t>(m.position(0)), "<style>" + std::string(rule) + "</style>");
    return out;
}

bool fontconfig_has_family(FcConfig* config, std::string_view name) {
    const auto unref = [](FcPattern* p) { FcPatternDestroy(p); };
    std::unique_ptr<FcPattern, decltype(unref)> pattern(FcPatternCreate(), unref);
    const std::string family(name);
    if (!pattern ||
        !FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str())))
        return true;  // unknown: keep it
    FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());

    // The configuration's families for the name, with how each is bound. Up to
    // the last strong one they stand in for the name; the weak ones after it
    // are the defaults every request gets.
    std::vector<std::string> bound;
    std::size_t strong = 0;
    FcValue value;
    FcValueBinding binding;
    for (int i = 0; FcPatternGetWithBinding(pattern.get(), FC_FAMILY, i, &value, &binding) == FcResultMatch;
         ++i) {
        if (value.type != FcTypeString) continue;
        bound.emplace_back(reinterpret_cast<const char*>(value.u.s));
        if (binding != FcValueBindingWeak) strong = bound.size();
    }
    // A configuration that renames the family itself is beyond this shortcut.
    if (bound.empty() || !equal_ignoring_case(bound.front(), family)) return true;
    bound.resize(std::max<std::size_t>(strong, 1));

    FcResult result;
    std::unique_ptr<FcPattern, decltype(unref)> match(FcFontMatch(config, pattern.get(), &result), unref);
    if (!match) return false;
    FcChar8* matched;
    for (int i = 0; FcPatternGetString(match.get(), FC_FAMILY, i, &matched) == FcResultMatch; ++i) {
        const std::string_view got(reinterpret_cast<const char*>(matched));
        if (std::ranges::any_of(bound, [&](const std::string& b) { return equal_ignoring_case(b, got); }))
            return true;
    }
    return false;
}

void FontStacks::start(Serve serve, std::string document_path) {
    rule_ = std::async(std::launch::async, [serve = std::move(serve), path = std::move(document_path)] {
        const std::string html = serve(path);
        std::string css;
        static const std::regex sheet(R"re(<link\b[^>]*\brel="stylesheet"[^>]*>)re", std::regex::icase);
        static const std::regex href(R"re(\bhref="([^"]+)")re", std::regex::icase);
        for (std::sregex_iterator it(html.begin(), html.end(), sheet), end; it != end; ++it) {
            const std::string tag = it->str();
            std::smatch m;
            if (std::regex_search(tag, m, href)) css += serve(m[1].str());
        }
        if (css.find("--font-") == std::string::npos) return std::string{};
        FcConfig* config = FcInitLoadConfigAndFonts();
        if (!config) return std::string{};
        std::string rule = pruned_font_rule(
            css, [config](std::string_view name) { return fontconfig_has_family(config, name); });
        FcConfigDestroy(config);
        return rule;
    }).share();
}

std::string FontStacks::apply(std::string_view html, std::chrono::milliseconds patience) {
    // A machine whose font caches must first be built takes far longer; the
    // document does not wait for that.
    if (!rule_.valid() || rule_.wait_for(patience) != std::future_status::ready) return std::string(html);
    return with_head_style(html, rule_.get());
}

}  // namespace orvane::shell::gtk
