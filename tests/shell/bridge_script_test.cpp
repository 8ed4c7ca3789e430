// The bridge scripts run in node against a stand-in of the web view's
// message object: what they post, and which replies settle which calls.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "shell.hpp"

using namespace orvane::shell;

namespace {

// The JavaScript checks below spell this value out again, as raw strings cannot refer to it. A
// change here has to be made there too.
constexpr std::string_view kKey = "00112233445566778899aabbccddeeff";

// Runs `checks` (an async function body with `window`, `posted` and
// `deliver` in scope) after `script` ran in a fresh context whose location
// and frame are as given. Returns node's exit status.
int run_in_node(const std::string& script, const std::string& location_origin, bool top,
                const std::string& checks) {
    // The raw string is interrupted three times to insert the frame, the origin and the checks. In
    // the top frame window.top is window itself; for a frame it is some other object. The origin
    // goes through Json so that it arrives as a quoted literal. The context shares the harness's
    // JSON and Object, because strict deepEqual also compares prototypes and would reject values
    // parsed with the context's own. A failed assertion rejects the async function, which ends
    // node with status 1.
    const std::string harness = R"JS(
const vm = require("node:vm");
const assert = require("node:assert/strict");
const posted = [];
const listeners = [];
const window = {
  chrome: { webview: {
    postMessage(text) { posted.push(text); },
    addEventListener(type, f) { if (type === "message") listeners.push(f); },
  } },
};
window.window = window;
window.top = )JS" + std::string(top ? "window" : "{}") + R"JS(;
const context = {
  window, JSON, Map, Promise, String, Object, console,
  location: { origin: )JS" + Json(location_origin).dump() + R"JS( },
  document: { readyState: "complete", addEventListener() {} },
  requestAnimationFrame: (f) => f(),
};
context.window.document = context.document;
vm.createContext(context);
Object.assign(window, { location: context.location });
const deliver = (data) => listeners.forEach((f) => f({ data }));
vm.runInContext(require("node:fs").readFileSync(process.argv[2], "utf8"), context);
(async () => {
)JS" + checks + R"JS(
})().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });
)JS";
    const auto dir = std::filesystem::temp_directory_path();
    // The process id keeps test programs running at the same time from overwriting each other's
    // files. The .cjs ending makes node accept require in the harness.
    const auto file = dir / ("orvane-bridge-" + std::to_string(::getpid()) + ".cjs");
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before node starts.
    std::ofstream(file) << harness;
    const auto script_file = dir / ("orvane-bridge-" + std::to_string(::getpid()) + ".js");
    std::ofstream(script_file) << script;
    // The quotes keep a folder with spaces in one piece. The harness finds the second path as
    // process.argv[2], after node and its own file.
    const std::string command = "node '" + file.string() + "' '" + script_file.string() + "'";
    // This is the raw status from the system and not the plain exit code: on Linux an exit with 1
    // arrives as 256. Only the comparison with 0 is meaningful to callers.
    const int status = std::system(command.c_str());
    std::filesystem::remove(file);
    std::filesystem::remove(script_file);
    return status;
}

}  // namespace

TEST(PostedBridgeScript, MatchesRepliesToTheirCallsByIdAndIgnoresTheRest) {
    const std::string script =
        app_top_frame_only("http://orvane.localhost", {posted_bridge_script(kKey)});
    // The ready message takes id 1, so the two calls get 2 and 3. They are answered in the order
    // 3, 2 to show that the id and not the order decides. A reply handed over as an object is
    // ignored even with a matching id, since only text counts. The awaited empty promise gives a
    // wrongly settled call the chance to show itself before the flag is read.
    const std::string checks = R"JS(
  // The ready message went first, keyed and numbered.
  assert.deepEqual(JSON.parse(posted[0]), { key: "00112233445566778899aabbccddeeff", id: 1, ready: true });
  const { invoke } = window.__ORVANE_INTERNALS__;
  const first = invoke("echo", { a: 1 });
  const second = invoke("fail");
  assert.deepEqual(JSON.parse(posted[1]),
                   { key: "00112233445566778899aabbccddeeff", id: 2, cmd: "echo", args: { a: 1 } });
  assert.equal(JSON.parse(posted[2]).id, 3);
  let settled = false;
  first.then(() => (settled = true));
  // Replies for no waiting call, and things that are not replies, change nothing.
  deliver('{"id":99,"ok":true,"value":"stray"}');
  deliver("not json");
  deliver({ id: 2, ok: true, value: "object" });
  await Promise.resolve();
  assert.equal(settled, false);
  // Out of order: each reply settles its own call, once.
  deliver('{"id":3,"ok":false,"value":"no such thing"}');
  deliver('{"id":2,"ok":true,"value":{"a":1}}');
  deliver('{"id":2,"ok":true,"value":"again"}');
  assert.deepEqual(await first, { a: 1 });
  await assert.rejects(second, (e) => e === "no such thing");
)JS";
    EXPECT_EQ(run_in_node(script, "http://orvane.localhost", true, checks), 0);
}

TEST(PostedBridgeScript, AskedToCloseRunsTheDocumentsTasksAndSaysSoOnceTheyHaveEnded) {
    const std::string script =
        app_top_frame_only("http://orvane.localhost", {posted_bridge_script(kKey)});
    // One task waits for finish and the other throws. The throw must neither stop the slow task
    // nor bring the closing message forward, so nothing is posted until finish has been called.
    // The short timeouts let pending promise callbacks run. Ids go on from the earlier messages:
    // with one posted before, the closing message has id 2.
    const std::string checks = R"JS(
  const { whenClosing } = window.__ORVANE_INTERNALS__;
  let finish;
  const ran = [];
  whenClosing(() => new Promise((resolve) => (finish = resolve)).then(() => ran.push("slow")));
  whenClosing(() => { ran.push("failing"); throw new Error("no"); });
  const before = posted.length;
  deliver('{"closing":true}');
  await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(ran, ["failing"]);
  assert.equal(posted.length, before);
  finish();
  await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(ran, ["failing", "slow"]);
  assert.deepEqual(JSON.parse(posted.at(-1)),
                   { key: "00112233445566778899aabbccddeeff", id: before + 1, closed: true });
)JS";
    EXPECT_EQ(run_in_node(script, "http://orvane.localhost", true, checks), 0);
}

TEST(PostedBridgeScript, StaysOutOfFramesAndOtherOrigins) {
    const std::string script =
        app_top_frame_only("http://orvane.localhost", {posted_bridge_script(kKey)});
    // Not even the ready message may go out, as it would carry the key.
    const std::string checks = R"JS(
  assert.equal(window.__ORVANE_INTERNALS__, undefined);
  assert.equal(posted.length, 0);
)JS";
    // The right origin but inside a frame, so the frame check alone has to stop the script.
    EXPECT_EQ(run_in_node(script, "http://orvane.localhost", false, checks), 0);
    EXPECT_EQ(run_in_node(script, "https://example.com", true, checks), 0);
    // This origin begins with the permitted one, so a comparison by prefix would let it through.
    // Only a match of the whole origin keeps it out.
    EXPECT_EQ(run_in_node(script, "http://orvane.localhost.example.com", true, checks), 0);
}
