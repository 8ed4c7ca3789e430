/*
 * Decides which addresses may leave the program, hands them to the shell, and supplies the page
 * script that turns link clicks into open_url commands. permit_open_url has to be asked before
 * open_url, which passes its address straight on.
 */
#include "opener.hpp"

#include "shell.hpp"

namespace orvane::opener {

std::optional<std::string> permit_open_url(const commands::Args& args) {
    const std::string& url = args.string("url");
    if (!shell::is_external_address(url))
        return "Not allowed to open url " + url +
               ": only http, https, mailto and tel addresses may be opened";
    // Naming the program would let the document start any program on the
    // machine with an argument of its choosing.
    if (const auto& with = args.optional("with"))
        return "Not allowed to open url " + url + " with " + *with +
               ": addresses open only in the system's default handler";
    // An empty result means permitted; a text is the reason for refusal.
    return std::nullopt;
}

Result<Unit> open_url(const std::string& url) { return shell::open_with_default_handler(url); }

std::string document_script() {
    // Takes over a primary-button click only when the link targets _blank or Ctrl or Shift is
    // held, and leaves one the page has already cancelled. The scheme is read from the resolved
    // anchor.href, so a relative link counts under its base address's scheme.
    return R"JS((() => {
  const internals = window.__ORVANE_INTERNALS__;
  if (!internals) return;
  const outside = new Set(["http:", "https:", "mailto:", "tel:"]);
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    const anchor = event.composedPath().find((node) => node instanceof HTMLAnchorElement);
    if (!anchor || !anchor.hasAttribute("href") || !anchor.href) return;
    if (anchor.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(anchor.href);
    } catch {
      return;
    }
    if (!outside.has(url.protocol)) return;
    event.preventDefault();
    internals.invoke("plugin:opener|open_url", { url: url.href }).catch((e) => console.error(e));
  });
})();
)JS";
}

}  // namespace orvane::opener
