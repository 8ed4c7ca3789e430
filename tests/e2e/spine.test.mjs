// The real host window under Xvfb: window, bridge, navigation lock, profile
// and exit.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { appUrl, launchHost } from "./harness.mjs";

describe("host window", { timeout: 180000 }, () => {
  let host;

  before(async () => {
    host = await launchHost();
  });

  after(async () => {
    await host?.dispose();
  });

  it("opens one window titled Orvane at 1000 x 680 that cannot be made smaller than 800 x 550", async () => {
    assert.equal(await host.title(), "Orvane");
    const rect = await host.windowRect();
    assert.deepEqual([rect.width, rect.height], [1000, 680]);
    await host.screenshot("spine-window");

    await host.setWindowRect({ width: 500, height: 400 });
    const shrunk = await host.windowRect();
    assert.ok(shrunk.width >= 800 && shrunk.height >= 550, `shrunk to ${shrunk.width} x ${shrunk.height}`);
    await host.setWindowRect({ width: 1000, height: 680 });
  });

  it("writes the start-up line and window events to standard output", async () => {
    const lines = host.stdout().split("\n").filter(Boolean);
    assert.ok(lines.includes('Application initialised successfully. Windows: ["main"]'), lines.join("\n"));
    const events = lines.filter((l) => l.startsWith("Window "));
    assert.ok(events.length > 0);
    for (const line of events) assert.match(line, /^Window main event: (Resized|Moved|Focused|ScaleFactorChanged|ThemeChanged)/);
    assert.ok(events.some((l) => l.startsWith("Window main event: Resized(")));
  });

  it("answers toggle_spotlight with null and leaves the window as it was", async () => {
    const state = () =>
      Promise.all([host.windowRect(), host.executeScript("return [document.visibilityState, document.hasFocus()]")]);
    const before = await state();
    for (let i = 0; i < 3; i++) assert.equal(await host.invoke("toggle_spotlight"), null);
    assert.deepEqual(await state(), before);
  });

  it("rejects names it does not know, letter case included", async () => {
    assert.deepEqual(await host.invokeResult("x"), { ok: false, value: "Command x not found" });
    assert.deepEqual(await host.invokeResult("Toggle_Spotlight"), {
      ok: false,
      value: "Command Toggle_Spotlight not found",
    });
  });

  it("refuses messages without this run's key before they reach any command", async () => {
    for (const message of [
      { cmd: "toggle_spotlight", args: {} },
      { key: "0".repeat(32), cmd: "toggle_spotlight", args: {} },
      { cmd: "x", args: {} },
    ]) {
      const reply = await host.postRaw(JSON.stringify(message));
      assert.equal(reply.ok, true); // the transport itself always answers
      // Dispatch would have answered null, or "Command x not found".
      assert.deepEqual(JSON.parse(reply.value), {
        ok: false,
        value: "refused: the message does not carry this run's key",
      });
    }
    // The page cannot replace the bridge and its key.
    const replaced = await host.executeScript(
      "try { window.__ORVANE_INTERNALS__ = null; } catch {} return typeof window.__ORVANE_INTERNALS__.invoke;",
    );
    assert.equal(replaced, "function");
  });

  it("loads nothing but its own origin and hands outside addresses to the default handler", async () => {
    await host.executeScript("location.href = 'file:///etc/hostname';");
    await host.executeScript("location.href = 'https://example.org/navigated';");
    await host.executeScript(
      `const frame = document.createElement('iframe');
       frame.src = 'mailto:frame@example.org';
       document.body.append(frame);
       const button = document.createElement('button');
       button.id = 'popup';
       button.textContent = 'popup';
       button.onclick = () => window.open('http://example.org/new-window');
       document.body.append(button);`,
    );
    await host.click(await host.find("#popup"));
    await host.waitFor(() => host.openedUrls().length >= 3, { message: "not all were handed to the default handler" });
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await host.currentUrl(), appUrl);
    assert.deepEqual(host.openedUrls().sort(), [
      "http://example.org/new-window",
      "https://example.org/navigated",
      "mailto:frame@example.org",
    ]);
    assert.equal(await host.executeScript("return window.__ORVANE_INTERNALS__ !== undefined"), true);
  });

  it("opens links that ask for a new window through the link opener, and only outside addresses", async () => {
    const before = host.openedUrls().length;
    await host.executeScript(
      `for (const [id, href, target] of [["out", "https://example.org/blank", "_blank"],
                                        ["file", "file:///etc/hostname", "_blank"]]) {
         const a = document.createElement('a');
         a.id = id; a.href = href; a.target = target; a.textContent = id;
         a.style = 'display:block;width:200px;height:40px';
         document.body.append(a);
       }`,
    );
    await host.click(await host.find("#out"));
    await host.click(await host.find("#file"));
    assert.equal(await host.invoke("plugin:opener|open_url", { url: "tel:+15550100" }), null);
    const refused = await host.invokeResult("plugin:opener|open_url", { url: "file:///etc/hostname" });
    assert.equal(refused.ok, false);
    assert.match(refused.value, /^Not allowed to open url file:\/\/\/etc\/hostname/);

    await host.waitFor(() => host.openedUrls().length >= before + 2, { message: "links were not opened" });
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(host.openedUrls().slice(before).sort(), ["https://example.org/blank", "tel:+15550100"]);
    assert.equal(await host.currentUrl(), appUrl);
  });

  it("keeps the app document as the top frame: about:blank is refused like any other address", async () => {
    await host.executeScript("location.href = 'about:blank';");
    await host.executeScript("window.top.location.assign('about:blank');");
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await host.currentUrl(), appUrl);
    assert.equal(await host.invoke("toggle_spotlight"), null);
  });

  it("answers unknown asset paths, malformed percent sequences included, with the entry document", async () => {
    const answers = await host.executeAsync(
      `const done = arguments[0];
       const get = (path) => fetch(path).then(async (r) => [r.status, r.headers.get("content-type"), await r.text()]);
       Promise.all(["/index.html", "/%zz", "/100%", "/?q=%zz", "/%E2%82", "/models"].map(get)).then(done, (e) => done(String(e)));`,
    );
    assert.ok(Array.isArray(answers), String(answers));
    const [entry, ...others] = answers;
    assert.equal(entry[0], 200);
    for (const answer of others) assert.deepEqual(answer, entry);
  });

  it("refuses oversized and deeply nested bridge messages, keeps unpaired surrogates, and names an unknown command first", async () => {
    const deep = await host.executeAsync(
      `const done = arguments[0];
       let value = [];
       for (let i = 0; i < 12000; i++) value = [value];
       window.__ORVANE_INTERNALS__.invoke("pull_model", { model: value }).then(() => done("resolved"), done);`,
    );
    assert.equal(deep, "refused: the message is nested deeper than any call needs");

    // Without the key: refused for its size before it is parsed at all.
    const big = await host.executeAsync(
      `const done = arguments[0];
       const text = '{"cmd":"x","args":{"a":"' + "x".repeat(2 * 1024 * 1024) + '"}}';
       window.webkit.messageHandlers.orvane.postMessage(text).then(done, (e) => done(String(e)));`,
    );
    assert.deepEqual(JSON.parse(big), { ok: false, value: "refused: the message is larger than any call needs" });

    assert.deepEqual(await host.invokeResult("x\ud800"), { ok: false, value: "Command x\ufffd not found" });
    assert.deepEqual(await host.invokeResult("toggle_spotlight", { note: "\udc00" }), { ok: true, value: null });
    assert.deepEqual(await host.invokeResult("nope", [1]), { ok: false, value: "Command nope not found" });
    assert.deepEqual(await host.invokeResult("pull_model", [1]), {
      ok: false,
      value: "invalid args for command `pull_model`: the arguments must be an object",
    });
  });

  it("lets no link or form reload the interface, while a fragment link stays in the page", async () => {
    await host.executeScript(
      `window.__sameDocument = true;
       for (const [id, href] of [["inner", "docs/guide.md"], ["entry", "/"], ["fragment", "#notes"]]) {
         const a = document.createElement('a');
         a.id = id; a.href = href; a.textContent = id;
         a.style = 'display:block;width:200px;height:40px';
         document.body.prepend(a);
       }
       const form = document.createElement('form');
       form.action = '/submitted';
       form.innerHTML = '<button id="submit" style="display:block;width:200px;height:40px">go</button>';
       document.body.prepend(form);`,
    );
    for (const id of ["inner", "entry", "submit"]) {
      await host.click(await host.find(`#${id}`));
      await new Promise((r) => setTimeout(r, 400));
    }
    assert.equal(await host.currentUrl(), appUrl);
    await host.click(await host.find("#fragment"));
    await host.waitFor(async () => (await host.currentUrl()) === `${appUrl}#notes`, { message: "the fragment link did not move" });
    assert.equal(await host.executeScript("return window.__sameDocument === true"), true);
    await host.executeScript("history.replaceState(null, '', '/');");
  });

  it("keeps localStorage across a restart of the host", async () => {
    await host.executeScript("localStorage.setItem('orvane-e2e', 'kept')");
    await host.restart();
    assert.equal(await host.executeScript("return localStorage.getItem('orvane-e2e')"), "kept");
    assert.match(host.stdout(), /Application initialised successfully/);
  });

  it("ends with status 0 when the window closes", async () => {
    const exit = await host.closeWindow();
    assert.deepEqual(exit, { status: 0, signal: null });
    const lines = host.stdout().split("\n");
    assert.ok(lines.includes("Window main event: CloseRequested"));
    assert.equal(lines.filter(Boolean).at(-1), "Window main event: Destroyed");
  });
});
