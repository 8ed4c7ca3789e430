// The crash hook in the real window, where the web engine has installed
// fault handlers of its own in front of it.

import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { launchHost, removeScratch } from "./harness.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const injector = join(repo, "build/debug/tests/e2e/liborvane_e2e_fault.so");

describe("crash record in the real window", { timeout: 180000 }, () => {
  let host;
  let root;
  let trigger;

  before(async () => {
    assert.ok(existsSync(injector), `no fault injector at ${injector}: build the debug preset first`);
    root = mkdtempSync(join(tmpdir(), "orvane-e2e-crash-"));
    trigger = join(root, "overflow-now");
    host = await launchHost({
      root,
      env: { LD_PRELOAD: injector, ORVANE_E2E_FAULT_TRIGGER: trigger, MESA_SHADER_CACHE_DISABLE: "true" },
    });
  });

  after(async () => {
    await host?.dispose();
    if (!root || process.env.ORVANE_E2E_KEEP) return;
    // The crashed host's web processes may still be writing their caches.
    removeScratch(root);
  });

  it("records a stack overflow on the main thread, whatever the web engine put in front of the hook", async () => {
    // The document has talked to the host, so the engine's handlers are in.
    assert.equal(await host.invoke("toggle_spotlight"), null);
    writeFileSync(trigger, "");
    assert.deepEqual(await host.exited(), { status: null, signal: 11 });
    assert.match(readFileSync(`${trigger}.handler`, "utf8"), /javascriptcore/i);
    const record = "Failure { payload: <withheld>, location: <signal SIGSEGV>, can_unwind: false, no_stack_trace: false }";
    assert.equal(readFileSync(join(host.dirs.cwd, "orvane_crash.log"), "utf8"), record);
    assert.ok(host.stderr().includes(`Orvane panic: ${record}\n`), host.stderr());
  });
});
