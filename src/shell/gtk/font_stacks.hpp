#pragma once

// The interface's font stacks, cut down to the families this machine can
// draw with.
//
// The stacks name families of every platform ("Segoe UI", Menlo, ...). The web
// engine looks each family of a stack up in fontconfig, in order, once for
// every size and weight the page uses, and a family that is not there costs
// as much as one that is: on a machine with a handful of fonts most of the
// first frame's style and layout time went to such misses. The host asks
// fontconfig once per family instead, at start and beside the window's own
// set-up, and serves the document with the stacks' custom properties restated
// without the families the engine would pass over anyway, so the page is
// drawn with the same fonts as before.

#include <fontconfig/fontconfig.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::shell::gtk {

// The families of a CSS font-family value, each as written (quotes kept);
// empty when the value is not a plain list of names.
std::vector<std::string_view> split_families(std::string_view value);

// A family name as fontconfig sees it: quotes removed, CSS escapes undone.
std::string family_name(std::string_view written);

// The CSS generic families, which the web engine resolves through its own
// settings rather than by name.
bool is_generic_family(std::string_view name);

// A `:root{...}` rule that restates each `--font-*` custom property declared
// in `css` without the families `present` says no font answers, or "" when
// nothing would change. Generic families are always kept, and a stack is never
// left empty.
std::string pruned_font_rule(std::string_view css,
                             const std::function<bool(std::string_view name)>& present);

// `html` with `rule` in a <style> element placed last in its head, so that it
// overrides the style sheets linked before it; unchanged when `rule` is empty
// or the document has no head.
std::string with_head_style(std::string_view html, std::string_view rule);

// Whether the web engine would draw `name` with a font of its own. It asks
// fontconfig as the engine does, and takes a font that fontconfig offers for
// the name as the name's when the two are bound strongly, that is, when the
// configuration puts the font in the name's place rather than among the
// defaults appended to every request.
bool fontconfig_has_family(FcConfig* config, std::string_view name);

// The rule for the document, worked out on a thread of its own: the style
// sheets come from `serve`, the document at `document_path` naming them.
class FontStacks {
public:
    using Serve = std::function<std::string(std::string_view path)>;
    void start(Serve serve, std::string document_path);
    // `html` with the rule added, or as it is when the thread has not come
    // back with the rule within `patience` (it normally takes a few
    // milliseconds, well before the document is asked for).
    std::string apply(std::string_view html, std::chrono::milliseconds patience = std::chrono::milliseconds(100));

private:
    // From std::async: the last copy to go waits for the thread.
    std::shared_future<std::string> rule_;
};

}  // namespace orvane::shell::gtk
