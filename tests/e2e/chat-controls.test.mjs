// The chat's controls in the real window, against the host's engine (the
// stand-in, which replaces a stand-in serving another model as the engine
// does): choosing another model while an answer is being written switches
// only once the answer has ended, so the answer is never cut, and the models
// page says it waits; stopping an answer closes its request and the mark
// outlives a restart.

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { launchHost, removeScratch } from "./harness.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const ENGINE = "http://127.0.0.1:8080";
const PIECES = Array.from({ length: 40 }, (_, i) => `part${i} `);
const OTHER = { id: "qwen-2.5-0.5b", file: "qwen2.5-0.5b-instruct-q4_k_m.gguf" };

describe("the chat's controls in the real window", { timeout: 240000 }, () => {
  let root;
  let host;
  let runs;

  before(async () => {
    root = mkdtempSync(join(tmpdir(), "orvane-e2e-switch-"));
    const bin = join(root, "work", "orvane-cli", "bin");
    mkdirSync(bin, { recursive: true });
    symlinkSync(join(repo, "tools", "engine-standin", "orvane"), join(bin, "orvane"));
    const script = join(root, "standin-script.json");
    writeFileSync(script, JSON.stringify({ chat: { pieces: PIECES, pieceDelayMs: 150 } }));
    runs = join(root, "standin-runs.log");
    const models = join(root, "home", ".orvane", "models");
    mkdirSync(models, { recursive: true });
    writeFileSync(join(models, OTHER.file), Buffer.from("GGUF"));
    host = await launchHost({ root, env: { ORVANE_STANDIN_SCRIPT: script, ORVANE_STANDIN_LOG: runs } });
  });

  after(async () => {
    await host?.dispose();
    await fetch(`${ENGINE}/__control/shutdown`, { method: "POST" }).catch(() => {});
    removeScratch(root);
  });

  const serves = () =>
    readFileSync(runs, "utf8")
      .trim()
      .split("\n")
      .map((line) => JSON.parse(line).argv)
      .filter((argv) => argv[0] === "serve")
      .map((argv) => argv[argv.indexOf("--model") + 1]);
  const page = () =>
    host.executeScript(`
      const q = (s) => document.querySelector(s);
      const card = q('article[data-model-id="${OTHER.id}"]');
      return {
        active: Boolean(q(".header-engine-active")),
        badge: q("header .header-badge")?.textContent ?? null,
        streaming: Boolean(q(".streaming-row")),
        status: card?.querySelector(".models-status")?.textContent ?? null,
        chatButton: [...(card?.querySelectorAll("button") ?? [])].some((b) => b.textContent.trim() === "Chat with Model"),
      };`);

  it("waits for the answer to end before the engine is replaced, then serves the chosen model", async () => {
    await host.waitFor(async () => (await page()).active, { timeout: 45000, message: "the engine never became active" });
    assert.deepEqual(serves(), ["gemma-2b"]);

    const box = await host.find("textarea");
    await host.click(box);
    await host.sendKeys(box, "Tell me a long story\uE007");
    await host.waitFor(
      () => host.executeScript("return (document.querySelector('.bubble-answer')?.textContent ?? '').includes('part2')"),
      { timeout: 15000, message: "the answer did not start" },
    );

    await host.click(await host.find('button[title="Attach or options"]'));
    await host.click(await host.find(".composer-options-menu .composer-menu-item"));
    await host.waitFor(async () => (await page()).chatButton, { timeout: 15000, message: "the other model's card has no chat button" });
    // The card of a model on disk has one action: "Chat with Model".
    await host.click(await host.find(`article[data-model-id="${OTHER.id}"] .models-card-actions button`));
    const waiting = await host.waitFor(async () => {
      const s = await page();
      return s.status?.startsWith("Switching to this model once the answer") ? s : null;
    }, { message: "the models page never said the switch waits" });
    assert.equal(waiting.badge, OTHER.id);
    assert.deepEqual(serves(), ["gemma-2b"], "the engine was replaced while the answer was written");

    // The page goes back to the chat once the switch begins.
    await host.waitFor(() => host.executeScript("return Boolean(document.querySelector('.chat-view'))"), {
      timeout: 30000,
      message: "the chat did not come back",
    });
    const answer = await host.executeScript(
      "return { text: document.querySelector('.bubble-answer .markdown').textContent, cut: Boolean(document.querySelector('.answer-interrupted')) }",
    );
    assert.equal(answer.text.trim(), PIECES.join("").trim());
    assert.equal(answer.cut, false);
    await host.waitFor(() => serves().includes(OTHER.id), { message: "the chosen model was never started" });
    await host.waitFor(
      async () => {
        const listed = await fetch(`${ENGINE}/v1/models`).then((r) => r.json(), () => null);
        return listed?.data?.[0]?.id === OTHER.id && (await page()).active;
      },
      { timeout: 30000, message: "the engine never came to serve the chosen model" },
    );
  });

  it("stops an answer from the composer: the request is closed, and the mark outlives a restart", async () => {
    await fetch(`${ENGINE}/__control/requests`, { method: "DELETE" });
    const box = await host.find("textarea");
    await host.click(box);
    await host.sendKeys(box, "Another long story\uE007");
    await host.waitFor(
      () => host.executeScript("return ([...document.querySelectorAll('.bubble-answer')].at(-1)?.textContent ?? '').includes('part2')"),
      { timeout: 15000, message: "the answer did not start" },
    );
    await host.click(await host.find('button[aria-label="Stop answer"]'));
    await host.waitFor(
      () => host.executeScript("return Boolean([...document.querySelectorAll('.bubble-answer')].at(-1)?.querySelector('.answer-stopped'))"),
      { message: "the answer was not marked as stopped" },
    );
    await host.waitFor(
      async () => {
        const requests = await (await fetch(`${ENGINE}/__control/requests`)).json();
        return requests.some((r) => r.path === "/v1/chat/completions" && r.clientLeft === true);
      },
      { message: "the engine never saw the request closed" },
    );
    const kept = await host.executeScript("return [...document.querySelectorAll('.bubble-answer .markdown')].at(-1).textContent");
    assert.ok(!kept.includes("part39"), "the answer ran to its end");

    await host.restart();
    await host.waitFor(
      () => host.executeScript("return Boolean([...document.querySelectorAll('.bubble-answer')].at(-1)?.querySelector('.answer-stopped'))"),
      { timeout: 30000, message: "the stopped mark did not outlive the restart" },
    );
    assert.equal(await host.executeScript("return [...document.querySelectorAll('.bubble-answer .markdown')].at(-1).textContent"), kept);
  });
});
