// Asking for the user's attention in the real window: the urgency flag of the
// X window's WM_HINTS, read with xprop, as a desktop reads it.
//
// The test display has no window manager: the window has the keyboard focus
// because the host gives it to itself when it opens, and the test takes it
// away and gives it back through the X server (x_focus), as another program
// would. What GTK makes of the focus is read from the host's own window
// events (Focused(true|false)), so each check knows which case it is in.
// Whether a desktop then draws the flag (a blinking task bar entry, a mark in
// the window list) is the desktop's affair and not seen here.
//
// Last, the whole way: the host starts the engine stand-in, a question is
// typed while the window has the focus, the focus goes before the answer
// ends, and the interface's call marks the window.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { launchHost, removeScratch } from "./harness.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const xFocus = join(repo, "build/debug/tests/e2e/orvane_e2e_x_focus");

const ENGINE = "http://127.0.0.1:8080";

describe("request_attention in the real window", { timeout: 180000 }, () => {
  let host;
  let root;
  let windowId;

  const x = (tool, args) => execFileSync(tool, args, { env: { ...process.env, DISPLAY: host.display }, encoding: "utf8" });
  // The flags word of WM_HINTS: bit 8 is the urgency hint.
  const urgent = () => {
    const line = x("xprop", ["-id", windowId, "-notype", "-f", "WM_HINTS", "32i", " $0", "WM_HINTS"]);
    const flags = Number(/WM_HINTS (\d+)/.exec(line)?.[1]);
    assert.ok(Number.isInteger(flags), line);
    return (flags & 256) !== 0;
  };
  const focusEvents = () => host.stdout().split("\n").filter((l) => l.startsWith("Window main event: Focused("));
  const waitForFocus = (focused) =>
    host.waitFor(() => focusEvents().at(-1) === `Window main event: Focused(${focused})`, {
      message: `the window never reported Focused(${focused}): ${focusEvents().join(", ")}`,
    });

  before(async () => {
    assert.ok(existsSync(xFocus), `no focus helper at ${xFocus}: build the debug preset first`);
    root = mkdtempSync(join(tmpdir(), "orvane-e2e-attention-"));
    const bin = join(root, "work", "orvane-cli", "bin");
    mkdirSync(bin, { recursive: true });
    symlinkSync(join(repo, "tools", "engine-standin", "orvane"), join(bin, "orvane"));
    const script = join(root, "standin-script.json");
    const pieces = Array.from({ length: 12 }, (_, i) => `Piece ${i + 1}. `);
    writeFileSync(script, JSON.stringify({ chat: { pieces, pieceDelayMs: 250 } }));
    host = await launchHost({ root, env: { ORVANE_STANDIN_SCRIPT: script, MESA_SHADER_CACHE_DISABLE: "true" } });
    windowId = x(xFocus, ["id", "Orvane"]).trim();
  });

  after(async () => {
    await host?.dispose();
    // The engine is detached from the host and outlives it by design.
    await fetch(`${ENGINE}/__control/shutdown`, { method: "POST" }).catch(() => {});
    if (root && !process.env.ORVANE_E2E_KEEP) removeScratch(root);
  });

  it("leaves a window that has the focus alone", async () => {
    await waitForFocus(true);
    assert.equal(await host.invoke("request_attention"), null);
    assert.equal(urgent(), false);
  });

  it("marks a window without the focus urgent, and takes the mark back when the focus returns", async () => {
    x(xFocus, ["none"]);
    await waitForFocus(false);
    assert.equal(urgent(), false);
    assert.deepEqual(await host.invokeResult("request_attention", {}), { ok: true, value: null });
    assert.equal(urgent(), true);
    // Asking again while the mark is up changes nothing.
    assert.equal(await host.invoke("request_attention"), null);
    assert.equal(urgent(), true);

    x(xFocus, ["to", "Orvane"]);
    await waitForFocus(true);
    await host.waitFor(() => !urgent(), { message: "the urgency hint stayed after the window got the focus" });
  });

  it("is asked for by the interface when an answer ends while the window does not have the focus", async () => {
    await host.waitFor(() => host.executeScript(`return Boolean(document.querySelector(".header-engine-active"))`), {
      timeout: 45000,
      message: "the header never showed the engine as active",
    });
    await waitForFocus(true);
    const box = await host.find("textarea");
    await host.click(box);
    await host.sendKeys(box, "Are you there?\uE007");
    const streaming = () => host.executeScript(`return Boolean(document.querySelector(".streaming-row"))`);
    await host.waitFor(streaming, { timeout: 15000, message: "the answer never started" });

    x(xFocus, ["none"]);
    await waitForFocus(false);
    // The interface decides by the document's focus: the web view has to
    // have lost it with the window.
    await host.waitFor(async () => (await host.executeScript("return document.hasFocus()")) === false, {
      message: "the document kept the focus the window lost",
    });
    assert.equal(await streaming(), true, "the answer ended before the focus went; the test proves nothing");
    assert.equal(urgent(), false);
    await host.waitFor(async () => !(await streaming()), { timeout: 30000, message: "the answer did not finish" });
    await host.waitFor(urgent, { message: "the window was not marked urgent when the answer ended" });

    x(xFocus, ["to", "Orvane"]);
    await waitForFocus(true);
    await host.waitFor(() => !urgent(), { message: "the urgency hint stayed after the window got the focus" });
  });
});
