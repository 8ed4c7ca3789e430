// The paths a real user's engine takes, in Debian's Chromium against the
// built bundle (no host bridge: the page starts nothing and only polls) and
// the engine stand-in on the page's own 127.0.0.1:8080: an engine serving
// another model than the default, one slow to write its first token, one
// that goes away mid-answer.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { start } from "../../../tools/engine-standin/server.mjs";
import { clearStorage, launchBrowser, storedChats } from "./browser.mjs";
import { serveStatic } from "./static-server.mjs";

let site;
let browser;
let engine;

before(async () => {
  site = await serveStatic();
  browser = await launchBrowser();
  engine = await start({ port: 8080, model: "llama-3.2-1b" });
});

after(async () => {
  await browser?.close();
  await engine?.close();
  await site?.close();
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const chatBodies = () =>
  engine.requests.filter((r) => r.path === "/v1/chat/completions" && r.method === "POST").map((r) => JSON.parse(r.body));

async function send(page, text) {
  const box = page.getByPlaceholder("Message Orvane...");
  await box.fill(text);
  await box.press("Enter");
}

// A page on empty storage, as a first start finds it.
async function freshPage({ clock = false } = {}) {
  const page = await browser.context.newPage();
  await page.goto(`${site.url}/`);
  await clearStorage(page);
  // With a clock that only moves when the test moves it. Time is let go in
  // small steps with real pauses between, so that the page's requests (its
  // health checks) are really made and really answered as its clock runs.
  if (clock) await page.clock.install();
  await page.reload();
  if (clock) await runFor(page, 1000);
  return page;
}

async function runFor(page, ms, step = 250) {
  for (let ran = 0; ran < ms; ran += step) {
    await page.clock.runFor(step);
    await sleep(15);
  }
}

describe("an engine serving another model than the default", () => {
  it("is chosen at start, and a message is answered by it at once", async () => {
    engine.setScript({ chat: { answer: "Hello from llama." } });
    engine.requests.length = 0;
    const page = await freshPage();
    await page.getByText("engine: active").waitFor();
    assert.equal(await page.locator("header .header-badge").textContent(), "llama-3.2-1b");
    assert.equal(await page.locator(".composer-picker-name").textContent(), "Llama 3.2 1B Instruct");
    await send(page, "hello");
    await page.locator(".bubble-answer", { hasText: "Hello from llama." }).waitFor({ timeout: 5000 });
    assert.deepEqual(
      chatBodies().map((b) => b.model),
      ["llama-3.2-1b"],
    );
    // It answered as the model chosen: nothing to say about who answered.
    assert.equal(await page.locator(".answer-model").count(), 0);
    await page.close();
  });

  it("keeps answering when the user chooses a model it cannot switch to, and the answer names the model that answered", async () => {
    engine.setScript({ chat: { answer: "Still llama." } });
    engine.requests.length = 0;
    const page = await freshPage();
    await page.getByText("engine: active").waitFor();
    await page.locator(".composer-picker").click();
    await page.locator(".composer-model", { hasText: "Gemma 2 2B Instruct" }).click();
    assert.equal(await page.locator("header .header-badge").textContent(), "gemma-2b");
    await send(page, "who are you");
    // Without a host nothing can switch the engine: after the start's polls
    // the message goes to the engine that answers.
    await page.locator(".bubble-answer", { hasText: "Still llama." }).waitFor({ timeout: 45_000 });
    assert.equal(await page.locator(".answer-model").textContent(), "Answered by llama-3.2-1b");
    assert.deepEqual(
      chatBodies().map((b) => b.messages),
      [[{ role: "user", content: "who are you" }]],
    );
    await page.getByText("engine: active").waitFor();
    await page.close();
  });
});

describe("an answer that is slow to come", () => {
  it("waits past a minute for a first token while the engine answers its health check, and says it is reading", async () => {
    // 6 s of real time, in which the page's clock runs 75 s.
    engine.setScript({ chat: { pieces: ["Worth ", "the wait."], firstDelayMs: 6000 } });
    engine.requests.length = 0;
    const page = await freshPage({ clock: true });
    await send(page, "a long question");
    await runFor(page, 4000);
    await page.getByText("Reading the conversation…").waitFor({ timeout: 1000 });
    const healthBefore = engine.requests.filter((r) => r.path === "/health").length;
    await runFor(page, 71_000, 1000);
    await page.locator(".bubble-answer", { hasText: "Worth the wait." }).waitFor({ timeout: 10_000 });
    assert.ok(engine.requests.filter((r) => r.path === "/health").length > healthBefore + 10);
    assert.equal(await page.locator(".answer-interrupted").count(), 0);
    assert.doesNotMatch(await page.locator(".bubble-answer").textContent(), /error/i);
    await page.close();
  });

  it("ends an answer whose engine stops answering its health check, and never sends the failure back as the model's turn", async () => {
    engine.setScript({ chat: { pieces: ["never"], stallAfter: 0 } });
    engine.requests.length = 0;
    const page = await freshPage({ clock: true });
    await send(page, "first question");
    for (let i = 0; i < 40 && chatBodies().length === 0; i++) await runFor(page, 250);
    assert.equal(chatBodies().length, 1);
    // The stream in flight stays silent; the engine now fails its health check.
    engine.setScript({ chat: { pieces: ["never"], stallAfter: 0 }, health: { status: 500 } });
    await runFor(page, 20_000, 500);
    const failed = page.locator(".bubble-answer", { hasText: "stopped answering its health check" });
    await failed.waitFor({ timeout: 5000 });
    assert.match(await failed.textContent(), /^Offline engine error: /);

    engine.setScript({ chat: { answer: "Back again." } });
    await runFor(page, 4000, 500);
    await send(page, "second question");
    await page.locator(".bubble-answer", { hasText: "Back again." }).waitFor({ timeout: 5000 });
    assert.deepEqual(chatBodies().at(-1).messages, [{ role: "user", content: "second question" }]);
    const [stored] = await storedChats(page);
    assert.equal(stored.messages[1].error, true);
    await page.close();
  });
});
