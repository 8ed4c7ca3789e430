// Drags from other programs onto the real window: files are the window's,
// links and text go to the document.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { after, before, describe, it } from "node:test";
import { launchHost } from "./harness.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const dragSource = join(repo, "build/debug/tests/e2e/orvane_e2e_drag_source");

function drag(host, kind, uri, to) {
  // From a spot right of the window, where nothing of it lies.
  const args = [kind, uri, "1200", "300", String(to.x), String(to.y)];
  return new Promise((done, fail) => {
    const child = spawn(dragSource, args, { env: { ...process.env, DISPLAY: host.display }, stdio: "inherit" });
    child.on("error", fail);
    child.on("exit", (code) => (code === 0 ? done() : fail(new Error(`the drag did not end (${code})`))));
  });
}

const dragLines = (host) => host.stdout().split("\n").filter((l) => l.startsWith("Window main event: DragDrop("));

describe("drags onto the real window", { timeout: 180000 }, () => {
  let host;
  let composer;

  before(async () => {
    assert.ok(existsSync(dragSource), `no drag source at ${dragSource}: build the debug preset first`);
    host = await launchHost();
    const box = await host.find("textarea");
    const rect = await host.executeScript(
      "const r = document.querySelector('textarea').getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 };",
    );
    const win = await host.windowRect();
    composer = { box, x: Math.round(win.x + rect.x), y: Math.round(win.y + rect.y) };
  });

  after(async () => {
    await host?.dispose();
  });

  it("hands a link dragged from a browser to the composer, not to the window", async () => {
    await drag(host, "link", "https://example.org/dragged", composer);
    await host.waitFor(async () => (await host.executeScript("return document.querySelector('textarea').value")).includes("https://example.org/dragged"), {
      message: "the link did not reach the composer",
    });
    assert.deepEqual(dragLines(host), []);
    assert.deepEqual(host.openedUrls(), []);
  });

  it("takes a dragged file itself and reports its path, leaving the document alone", async () => {
    const before = await host.executeScript("return document.querySelector('textarea').value");
    const file = join(host.dirs.root, "dropped file.txt");
    writeFileSync(file, "text");
    await drag(host, "file", pathToFileURL(file).href, composer);
    await host.waitFor(() => dragLines(host).some((l) => l.startsWith("Window main event: DragDrop(Drop ")), {
      message: "no drop event",
    });
    const lines = dragLines(host);
    assert.match(lines[0], /^Window main event: DragDrop\(Enter \{ paths: \[".*dropped file\.txt"\]/);
    assert.ok(lines.at(-1).includes(`paths: [${JSON.stringify(file)}]`), lines.at(-1));
    assert.equal(await host.executeScript("return document.querySelector('textarea').value"), before);
    assert.equal(await host.currentUrl(), "orvane://localhost/");
  });
});
