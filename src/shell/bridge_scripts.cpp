// The scripts that give a document the bridge global, one per kind of web
// view transport, and the wrapper that keeps document scripts to the app.

#include "shell.hpp"

namespace orvane::shell {

namespace {

// Everything after `send`: `send(body)` posts one keyed message and resolves
// with the reply's text. The key never passes through anything the page
// could have replaced (JSON.stringify, toJSON, postMessage): those are
// captured before any page script runs, and the key is joined in by plain
// concatenation.
constexpr std::string_view kInvokeAndReady = R"JS(
  const invoke = async (cmd, args = {}, options) => {
    void options;
    const text = await send('"cmd":' + stringify(String(cmd)) + ',"args":' + (stringify(args) ?? "{}"));
    const reply = parse(text);
    if (reply.ok) return reply.value;
    throw reply.value;
  };
  // A document whose first frame waits for something (chunks it loads)
  // hands that over before DOMContentLoaded, and is reported ready after it.
  const holds = [];
  const holdReady = (until) => void holds.push(Promise.resolve(until).catch(() => {}));
  // Closing the window: the host asks, the tasks handed to whenClosing run
  // (a save still to be written), and the host hears once they have ended,
  // however they ended. It waits for that only a short while.
  const beforeClose = [];
  const whenClosing = (task) => void beforeClose.push(task);
  const closeRequested = () =>
    Promise.all(beforeClose.map((task) => Promise.resolve().then(task).catch(() => {})))
      .then(() => send('"closed":true'))
      .catch(() => {});
  Object.defineProperty(window, "__ORVANE_INTERNALS__", {
    value: Object.freeze({ invoke, holdReady, whenClosing, closeRequested }),
    writable: false,
    configurable: false,
  });
  const frame = () => requestAnimationFrame(() => send('"ready":true').catch(() => {}));
  const ready = () => (holds.length ? Promise.all(holds).then(frame) : frame());
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", ready, { once: true });
  else ready();
})();
)JS";

void replace(std::string& text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
}

// A JavaScript string literal of `text`.
std::string js_string(std::string_view text) { return Json(std::string(text)).dump(); }

}  // namespace

std::string bridge_script(std::string_view key, std::string_view handler_name) {
    std::string script = R"JS((() => {
  const key = "@KEY@";
  const handler = window.webkit.messageHandlers["@HANDLER@"];
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const send = (body) => post('{"key":"' + key + '",' + body + "}");)JS";
    replace(script, "@KEY@", key);
    replace(script, "@HANDLER@", handler_name);
    return script + std::string(kInvokeAndReady);
}

std::string posted_bridge_script(std::string_view key) {
    // Replies come back as message events on the same object; a reply whose
    // id matches no waiting call (another listener's, a repeat) is ignored.
    std::string script = R"JS((() => {
  const key = "@KEY@";
  const webview = window.chrome.webview;
  const post = webview.postMessage.bind(webview);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const waiting = new Map();
  const take = Map.prototype.get.bind(waiting);
  const put = Map.prototype.set.bind(waiting);
  const drop = Map.prototype.delete.bind(waiting);
  let last = 0;
  webview.addEventListener("message", (event) => {
    if (typeof event.data !== "string") return;
    let message;
    try {
      message = parse(event.data);
    } catch {
      return;
    }
    if (message?.closing === true) return void closeRequested();
    const id = message?.id;
    const resolve = take(id);
    if (!resolve) return;
    drop(id);
    resolve(event.data);
  });
  const send = (body) =>
    new Promise((resolve) => {
      const id = ++last;
      put(id, resolve);
      post('{"key":"' + key + '","id":' + id + "," + body + "}");
    });)JS";
    replace(script, "@KEY@", key);
    return script + std::string(kInvokeAndReady);
}

std::string close_request_script() {
    return "window.__ORVANE_INTERNALS__?.closeRequested?.(); undefined;";
}

std::string close_request_message() { return R"({"closing":true})"; }

std::string app_top_frame_only(std::string_view app_origin,
                               const std::vector<std::string>& scripts) {
    std::string out = "if (window === window.top && location.origin === " + js_string(app_origin) +
                      ") {\n";
    for (const auto& s : scripts) out += s + "\n";
    return out + "}\n";
}

}  // namespace orvane::shell
