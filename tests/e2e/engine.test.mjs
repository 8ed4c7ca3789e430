// A chat in the real window against the real engine: the host finds `orvane`
// in the user's home, starts it by itself for the default model, and
// llama.cpp's server streams the answer to a message typed into the composer.
//
// The host's engine port is fixed, so this test needs 8080 to itself: it
// fails, naming the holder, when anything else still listens there after a
// short grace. A leftover engine from an earlier step is a leak worth seeing,
// and a foreign server would answer in our engine's place.

import assert from "node:assert/strict";
import {
  copyFileSync,
  cpSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { tinyGguf } from "../../tools/tiny-gguf/tiny-gguf.mjs";
import { catalogEntry, llamaServerPath, orvaneBin } from "../engine/helpers.mjs";
import { ELEMENT, launchHost } from "./harness.mjs";

const ENGINE_PORT = 8080;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function readOr(read, fallback) {
  try {
    return read();
  } catch {
    return fallback;
  }
}

const pids = () => readdirSync("/proc").filter((name) => /^\d+$/.test(name)).map(Number);
const exeOf = (pid) => readOr(() => readlinkSync(`/proc/${pid}/exe`), "");
const commandOf = (pid) =>
  readOr(() => readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").join(" ").trim(), "?");

/** Inodes of the sockets listening on `port`, IPv4 and IPv6. */
function listeningInodes(port) {
  const inodes = new Set();
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    for (const line of readOr(() => readFileSync(table, "utf8"), "").split("\n").slice(1)) {
      const fields = line.trim().split(/\s+/);
      // local address, state 0A (listen), inode
      if (fields.length > 9 && parseInt(fields[1].split(":")[1], 16) === port && fields[3] === "0A") {
        inodes.add(fields[9]);
      }
    }
  }
  return inodes;
}

/** Who listens on `port`: { busy, holders: [{ pid, exe, command }] }. */
function listeners(port) {
  const inodes = listeningInodes(port);
  const holders = [];
  if (inodes.size > 0) {
    for (const pid of pids()) {
      const fds = readOr(() => readdirSync(`/proc/${pid}/fd`), []);
      const holds = fds.some((fd) => {
        const link = readOr(() => readlinkSync(`/proc/${pid}/fd/${fd}`), "");
        return inodes.has(/^socket:\[(\d+)\]$/.exec(link)?.[1]);
      });
      if (holds) holders.push({ pid, exe: exeOf(pid), command: commandOf(pid) });
    }
  }
  return { busy: inodes.size > 0, holders };
}

function describeHolders({ holders }) {
  if (holders.length === 0) return "a process this test cannot see";
  return holders.map((h) => `pid ${h.pid} (${h.command})`).join(", ");
}

// The host starts the engine detached, so it outlives the window; every
// process running a program from the test's own bin folder is ours.
async function stopProcessesFrom(bin) {
  const ours = () => pids().filter((pid) => exeOf(pid).startsWith(`${bin}/`));
  for (const signal of ["SIGTERM", "SIGKILL"]) {
    for (const pid of ours()) readOr(() => process.kill(pid, signal));
    const deadline = Date.now() + 5000;
    while (ours().length > 0 && Date.now() < deadline) await sleep(50);
    if (ours().length === 0) return;
  }
  throw new Error(`engine processes survived SIGKILL: ${ours().join(", ")}`);
}

// The window's web processes may outlive the host for a moment and still
// write to the temporary cache, which would make its removal fail.
async function waitForProcessesOf(root, timeoutMs) {
  const mention = `=${root}/`;
  const environ = (pid) => readOr(() => readFileSync(`/proc/${pid}/environ`, "utf8"), "");
  const left = () => pids().filter((pid) => environ(pid).includes(mention));
  const deadline = Date.now() + timeoutMs;
  while (left().length > 0 && Date.now() < deadline) await sleep(100);
  return left();
}

describe("chat in the window against the real engine", () => {
  let scratch;
  let bin;
  let host;
  let launchedAt;

  before(async () => {
    // An engine an earlier test has just asked to stop may need a moment to let go.
    const deadline = Date.now() + 10000;
    while (listeningInodes(ENGINE_PORT).size > 0 && Date.now() < deadline) await sleep(100);
    const port = listeners(ENGINE_PORT);
    if (port.busy) {
      throw new Error(
        `port ${ENGINE_PORT} is already taken by ${describeHolders(port)}; ` +
          "the host's engine must be the only server there, so stop it and run again",
      );
    }
    const llamaServer = llamaServerPath();

    // The harness's own layout under a root of ours, so that the home holds
    // the model and the engine before the host first looks.
    scratch = mkdtempSync(join(tmpdir(), "orvane-engine-e2e-"));
    const home = join(scratch, "home");
    bin = join(home, ".orvane", "bin");
    const models = join(home, ".orvane", "models");
    mkdirSync(bin, { recursive: true });
    mkdirSync(models, { recursive: true });
    writeFileSync(join(models, catalogEntry("gemma-2b").filename), tinyGguf());
    // A second model that answers in z's, to tell whose answer arrives.
    writeFileSync(join(models, catalogEntry("llama-3.2-1b").filename), tinyGguf({ say: "z" }));
    // Copies, not links: the engine's processes are then recognisable by
    // their program's path, and `orvane` finds llama-server beside itself.
    for (const [from, name] of [
      [orvaneBin, "orvane"],
      [llamaServer, "llama-server"],
    ]) {
      copyFileSync(from, join(bin, name));
    }
    // The server's libraries and backend modules, and its fitting tool, go
    // beside it as the installer puts them (links as links).
    const serverDir = dirname(llamaServer);
    for (const name of readdirSync(serverDir)) {
      if (/\.so(\.|$)/.test(name) || name === "llama-fit-params")
        cpSync(join(serverDir, name), join(bin, name), { verbatimSymlinks: true });
    }

    launchedAt = Date.now();
    host = await launchHost({
      root: scratch,
      // Nothing may point the engine elsewhere than the home's own copies.
      env: { ORVANE_LLAMA_SERVER: undefined, USERPROFILE: undefined },
    });
  });

  after(async () => {
    try {
      await host?.dispose();
    } finally {
      if (bin) await stopProcessesFrom(bin);
      if (scratch && !process.env.ORVANE_E2E_KEEP) {
        const left = await waitForProcessesOf(scratch, 15000);
        try {
          rmSync(scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
        } catch (e) {
          console.error(`engine e2e: could not remove ${scratch} (still running: ${left.join(", ")}): ${e.message}`);
        }
      }
    }
    if (!bin) return;
    const port = listeners(ENGINE_PORT);
    assert.equal(port.busy, false, `port ${ENGINE_PORT} still taken after the test by ${describeHolders(port)}`);
  });

  it("starts the engine at start-up and streams llama.cpp's answer to a typed message", async (t) => {
    // Only the home's copy can be the one found: none beside the host.
    for (const dir of [host.dirs.cwd, join(host.dirs.cwd, "..")]) {
      assert.equal(existsSync(join(dir, "orvane-cli")), false);
    }

    const active = () => host.executeScript("return document.querySelector('.header-engine-active')?.textContent");
    await host.waitFor(active, { timeout: 60000, message: 'the header never read "engine: active"' });
    t.diagnostic(`engine active ${Date.now() - launchedAt} ms after launch`);
    assert.equal(await active(), "engine: active");
    const port = listeners(ENGINE_PORT);
    assert.deepEqual(
      port.holders.map((h) => h.exe),
      [join(bin, "llama-server")],
      `port ${ENGINE_PORT} should be held by the home's llama-server alone, not ${describeHolders(port)}`,
    );

    // Records each length the answer passes through, to tell a streamed
    // answer from one that arrives whole.
    await host.executeScript(`
      window.__answerLengths = [];
      new MutationObserver(() => {
        const body = document.querySelector(".bubble-answer .answer-body");
        const length = body ? body.textContent.length : 0;
        const seen = window.__answerLengths;
        if (length > 0 && seen[seen.length - 1] !== length) seen.push(length);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });`);

    const box = await host.find("textarea.composer-input");
    await host.click(box);
    const sentAt = Date.now();
    await host.sendKeys(box, "Tell me about the sea.\uE007");

    await host.waitFor(() => host.executeScript("return document.querySelector('.bubble-user')?.textContent"), {
      message: "the message never appeared",
    });
    const done = await host.waitFor(
      () =>
        host.executeScript(`
          const answer = document.querySelector(".bubble-answer .answer-body");
          if (!answer || document.querySelector(".streaming-row")) return null;
          return { text: answer.textContent, lengths: window.__answerLengths };`),
      { timeout: 120000, interval: 200, message: "the answer did not finish streaming" },
    );
    t.diagnostic(`answer of ${done.text.length} characters streamed in ${Date.now() - sentAt} ms`);
    await host.screenshot("engine-chat");

    const question = await host.executeScript("return document.querySelector('.bubble-user').textContent");
    assert.equal(question, "Tell me about the sea.");
    assert.ok(done.text.trim().length > 0, "the answer bubble is empty");
    assert.doesNotMatch(done.text, /^Offline engine error: /);
    assert.ok(done.lengths.length > 1, `the answer arrived whole, not streamed (lengths seen: ${done.lengths})`);
  });
  it("switches to a model chosen on the models page, and the answer comes from it", async (t) => {
    const servedBy = () =>
      listeners(ENGINE_PORT).holders.map((h) => ({ pid: h.pid, alias: /--alias (\S+)/.exec(h.command)?.[1] }));
    const [before] = servedBy();
    assert.equal(before?.alias, "gemma-2b");

    await host.click(await host.find("button.sidebar-manage"));
    const chat = await host.waitFor(
      () =>
        host.executeScript(`
          const card = document.querySelector('article[data-model-id="llama-3.2-1b"]');
          return [...(card?.querySelectorAll("button") ?? [])].find((b) => b.textContent.trim() === "Chat with Model") ?? null;`),
      { message: "the models page never offered Llama 3.2 1B" },
    );
    const chosenAt = Date.now();
    await host.click(chat[ELEMENT]);
    await host.waitFor(() => host.executeScript("return document.querySelector('.header-badge')?.textContent === 'llama-3.2-1b'"), {
      message: "the header never named the new model",
    });
    // The header may still show the old engine's state for a moment: wait
    // for the new model on the port and "engine: active" together.
    await host.waitFor(
      async () =>
        servedBy().map((h) => h.alias).join() === "llama-3.2-1b" &&
        (await host.executeScript("return !!document.querySelector('.header-engine-active')")),
      { timeout: 60000, message: 'the new model never served with the header reading "engine: active"' },
    );
    t.diagnostic(`switched ${Date.now() - chosenAt} ms after the choice`);
    const stat = readOr(() => readFileSync(`/proc/${before.pid}/stat`, "utf8"), "");
    assert.ok(stat === "" || /\) Z /.test(stat), `the old server (pid ${before.pid}) is gone`);

    await host.click(await host.find("button.sidebar-new-chat"));
    const box = await host.find("textarea.composer-input");
    await host.click(box);
    await host.sendKeys(box, "Who answers?\uE007");
    const answer = await host.waitFor(
      () =>
        host.executeScript(`
          const answer = document.querySelector(".bubble-answer .answer-body");
          if (!answer || document.querySelector(".streaming-row")) return null;
          return answer.textContent;`),
      { timeout: 120000, interval: 200, message: "the answer did not finish streaming" },
    );
    await host.screenshot("engine-chat-switched");
    assert.doesNotMatch(answer, /^Offline engine error: /);
    const zs = [...answer].filter((c) => c === "z").length;
    assert.ok(zs > answer.length / 2, `the answer comes from the z model: ${JSON.stringify(answer.slice(0, 80))}`);
  });
});
