// The models page and the settings panel in the real window, against the
// real host commands, a temporary home and the engine stand-in.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { cpus, tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { ELEMENT, launchHost } from "./harness.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const standin = join(repo, "tools/engine-standin/orvane");

// The host finds its engine at ./orvane-cli/bin/orvane below its working
// directory. This one records every command line and hands `pull` to the
// stand-in, which keeps no pull record for NO_RECORD_MODEL, as an engine
// other than ours need not; `serve` only exits, so that no engine outlives
// the test.
const NO_RECORD_MODEL = "deepseek-r1-1.5b";

function installEngine(cwd, log) {
  const bin = join(cwd, "orvane-cli", "bin");
  mkdirSync(bin, { recursive: true });
  const file = join(bin, "orvane");
  writeFileSync(
    file,
    `#!/bin/sh\nprintf '%s\\n' "$*" >> '${log}'\n` +
      `[ "$2" = ${NO_RECORD_MODEL} ] && export ORVANE_STANDIN_PULL_NO_RECORD=1\n` +
      `[ "$1" = pull ] && exec '${standin}' "$@"\nexit 0\n`,
  );
  chmodSync(file, 0o755);
}

// Stands in for the file manager: records the folder it is asked to open.
function installFileManager(bin, log) {
  mkdirSync(bin, { recursive: true });
  const file = join(bin, "xdg-open");
  writeFileSync(file, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(file, 0o755);
}

const lines = (file) => (existsSync(file) ? readFileSync(file, "utf8").split("\n").filter(Boolean) : []);

describe("models page and settings panel in the window", () => {
  let host;
  let scratch;
  let engineLog;
  let openLog;
  let modelsFolder;

  before(async () => {
    scratch = mkdtempSync(join(tmpdir(), "orvane-panels-e2e-"));
    const cwd = join(scratch, "work");
    engineLog = join(scratch, "engine.log");
    openLog = join(scratch, "xdg-open.log");
    installEngine(cwd, engineLog);
    installFileManager(join(scratch, "bin"), openLog);
    host = await launchHost({
      cwd,
      env: { PATH: `${join(scratch, "bin")}:${process.env.PATH}`, ORVANE_STANDIN_PULL_MS: "4000" },
    });
    modelsFolder = join(host.dirs.home, ".orvane", "models");
  });

  after(async () => {
    await host?.dispose();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  /** The element whose trimmed text is `text` among those matching `css`, once it exists. */
  async function byText(css, text, scope = "document") {
    const found = await host.waitFor(
      () =>
        host.executeScript(
          `const [css, text] = arguments;
           return [...${scope}.querySelectorAll(css)].find((e) => e.textContent.trim() === text) ?? null;`,
          [css, text],
        ),
      { message: `no ${css} reading "${text}"` },
    );
    return found[ELEMENT];
  }

  async function clickText(css, text) {
    await host.click(await byText(css, text));
  }

  const card = (id) =>
    host.executeScript(
      `const card = document.querySelector('article[data-model-id="' + arguments[0] + '"]');
       if (!card) return null;
       return {
         badges: [...card.querySelectorAll(".models-badge")].map((b) => b.textContent.trim()),
         buttons: [...card.querySelectorAll("button")].map((b) => b.textContent.trim()),
         status: card.querySelector(".models-status")?.textContent ?? null,
         facts: card.querySelector(".models-card-facts").textContent,
       };`,
      [id],
    );

  async function closeSettings() {
    await host.click(await host.find('button[aria-label="Close"]'));
    await host.waitFor(() => host.executeScript("return !document.querySelector('.settings-card')"), {
      message: "the settings stayed open",
    });
  }

  async function openModelsPage() {
    if (await host.executeScript("return !!document.querySelector('.models-scroll')")) return;
    await host.click(await host.find('button[title="Settings"]'));
    await clickText(".settings-row-label", "Local models");
    await host.waitFor(() => host.executeScript("return !!document.querySelector('.models-scroll')"), {
      message: "the models page did not open",
    });
  }

  it("shows a GGUF file dropped into the models folder as installed after a refresh", async () => {
    await openModelsPage();
    await host.waitFor(
      async () =>
        (await host.executeScript("return document.querySelector('[data-testid=\"models-folder\"]').textContent")) ===
        modelsFolder,
      { message: "the models folder path did not arrive" },
    );
    assert.ok((await card("llama-3.2-1b")).badges.includes("Ready to Download"));

    writeFileSync(join(modelsFolder, "Llama-3.2-1B-Instruct-Q4_K_M.gguf"), Buffer.alloc(3 * 1024 * 1024, 1));
    await host.click(await host.find('button[title="Refresh models list"]'));
    const after = await host.waitFor(
      async () => {
        const c = await card("llama-3.2-1b");
        return c.badges.includes("Installed") && c;
      },
      { message: "the card never read Installed" },
    );
    assert.match(after.facts, /^\s*3 MB /);
    assert.deepEqual(after.buttons, ["Chat with Model"]);
    await host.screenshot("models-page-installed");
  });

  it("follows a slow pull through the engine: progress on the card, then Installed by itself", async () => {
    await openModelsPage();
    const id = "qwen-2.5-0.5b";
    await clickText(`article[data-model-id="${id}"] button`, "CLI Pull");
    // The host returns once the engine process exists, not once it has run.
    await host.waitFor(() => lines(engineLog).includes(`pull ${id}`), {
      message: `engine command lines: ${lines(engineLog).join(" | ")}`,
    });
    const running = await host.waitFor(
      async () => {
        const c = await card(id);
        return /^Downloading model via CLI: \d+% \(\d+ MB of 2 MB\)$/.test(c.status ?? "") && c;
      },
      { message: "the card never showed the pull's progress" },
    );
    assert.ok(running.buttons.includes("Pulling..."));
    assert.ok(running.badges.includes("Ready to Download"));
    await host.screenshot("models-page-pulling");

    const done = await host.waitFor(
      async () => {
        const c = await card(id);
        return c.badges.includes("Installed") && c;
      },
      { timeout: 15000, message: "the card never read Installed" },
    );
    assert.ok(existsSync(join(modelsFolder, "qwen2.5-0.5b-instruct-q4_k_m.gguf")));
    assert.deepEqual(done.buttons, ["Chat with Model"]);
    assert.equal(done.status, "Pulled into the models folder.");
  });

  it("follows a pull by an engine that keeps no record through the folder: no error, Installed once the file is there", async () => {
    await openModelsPage();
    const id = NO_RECORD_MODEL;
    await clickText(`article[data-model-id="${id}"] button`, "CLI Pull");
    await host.waitFor(() => lines(engineLog).includes(`pull ${id}`), { message: "the pull was not started" });
    const pending = await card(id);
    assert.equal(pending.status, "Downloading model via CLI in background...");
    assert.ok(pending.buttons.includes("Pulling..."));
    const done = await host.waitFor(
      async () => {
        const c = await card(id);
        assert.doesNotMatch(c.status ?? "", /Error/);
        return c.badges.includes("Installed") && c;
      },
      { timeout: 20000, message: "the card never read Installed" },
    );
    assert.equal(done.status, "Pulled into the models folder.");
    assert.ok(!existsSync(join(modelsFolder, `${id}.pull.json`)));
  });

  it("shows the engine's reason when it cannot pull a model added by link", async () => {
    await openModelsPage();
    await clickText(".models-custom button", "Add Model Link");
    await host.sendKeys(await host.find('input[placeholder^="Model Name"]'), "Linked");
    await host.sendKeys(await host.find('input[type="url"]'), "https://example.org/linked.gguf");
    await clickText(".models-link-form button", "Download Model into ~/.orvane/models");
    const id = await host.waitFor(
      () => host.executeScript("return document.querySelector('article.models-card')?.dataset.modelId ?? null"),
      { message: "the linked model did not appear" },
    );
    assert.match(id, /^custom-\d+$/);
    await clickText(`article[data-model-id="${id}"] button`, "CLI Pull");
    const failed = await host.waitFor(
      async () => {
        const c = await card(id);
        return c.status?.startsWith("Error: ") && c;
      },
      { timeout: 15000, message: "the card never showed the failure" },
    );
    assert.equal(failed.status, `Error: unknown model: ${id}`);
    assert.ok(failed.buttons.includes("CLI Pull"));
  });

  it("opens the models folder in the file manager", async () => {
    await openModelsPage();
    await clickText(".models-directory button", "Open Folder");
    await host.waitFor(() => lines(openLog).length > 0, { message: "no file manager was started" });
    assert.deepEqual(lines(openLog), [modelsFolder]);
  });

  it("shows the models folder and a threads range up to the processor count, the engine's choice at first, in the settings", async () => {
    const processors = cpus().length;
    await host.click(await host.find('button[title="Settings"]'));
    await clickText(".settings-row-label", "Inference settings");
    const shown = await host.waitFor(
      async () => {
        const s = await host.executeScript(
          `return {
             folder: document.querySelector('[data-testid="settings-folder"]').textContent,
             max: document.querySelector('input[aria-label="CPU Threads"]').max,
             threads: document.querySelector('[data-testid="threads-value"]').textContent,
             proposed: document.querySelector('input[aria-label="CPU Threads"]').value,
           };`,
        );
        return s.folder === modelsFolder && s;
      },
      { message: "the settings never showed the models folder" },
    );
    assert.equal(shown.max, String(processors));
    assert.equal(shown.threads, "Auto");
    assert.equal(shown.proposed, String(Math.min(processors, Math.max(2, Math.floor(processors / 2)))));
    await host.screenshot("settings-inference");
    await closeSettings();
  });

  it("hands the settings' outside links to the system's handler", async () => {
    await host.click(await host.find('button[title="Settings"]'));
    await clickText(".settings-row-label", "Terms");
    await clickText(".settings-row-label", "Privacy");
    await clickText(".settings-row-label", "Support");
    await clickText(".settings-dark-button", "Send Email to support@belvora.com");
    const wanted = ["https://belvora.com/terms", "https://belvora.com/privacy", "mailto:support@belvora.com"];
    await host.waitFor(() => wanted.every((url) => host.openedUrls().includes(url)), {
      message: `opened: ${host.openedUrls().join(", ")}`,
    });
    await clickText(".settings-outline-button", "Back to Settings");
    await clickText(".settings-row-label", "Share the app");
    await byText(".settings-copied", "Copied Link");
    await closeSettings();
  });
});
