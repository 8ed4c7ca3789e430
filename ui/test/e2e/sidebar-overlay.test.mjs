// The sidebar, the spotlight overlay and the memory gauge in Debian's
// Chromium: the built bundle served on loopback, as a plain browser opens it
// (no host), talking to the engine stand-in on the page's fixed port 8080.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { isDeepStrictEqual } from "node:util";
import { setTimeout as sleep } from "node:timers/promises";
import { start } from "../../../tools/engine-standin/server.mjs";
import { clearStorage, launchBrowser, storedChats as readStoredChats } from "./browser.mjs";
import { serveStatic } from "./static-server.mjs";

// The page always asks http://localhost:8080. The browser hands those
// requests to a stand-in on a free port instead, so that this test neither
// waits for nor disturbs whatever else holds the engine's port.
const PAGE_ENGINE_URL = "http://localhost:8080";

async function routeEngine(context, engineUrl) {
  await context.route(
    (url) => url.origin === PAGE_ENGINE_URL,
    (route) => route.continue({ url: engineUrl + route.request().url().slice(PAGE_ENGINE_URL.length) }),
  );
}

const chatBodies = (engine) =>
  engine.requests.filter((r) => r.path === "/v1/chat/completions" && r.method === "POST").map((r) => JSON.parse(r.body));

let site;
let engine;
let browser;

before(async () => {
  site = await serveStatic();
  engine = await start({ port: 0 });
  browser = await launchBrowser();
  await routeEngine(browser.context, engine.url);
});

after(async () => {
  await browser?.close();
  await engine?.close();
  await site?.close();
});

// Each test starts from empty storage, whatever ran before it.
async function openPage() {
  const page = await browser.context.newPage();
  await page.goto(site.url + "/");
  await clearStorage(page);
  await page.reload();
  await page.locator("header .header-engine-active").waitFor();
  return page;
}

// Sends a message and waits until its whole answer is on screen and streaming has ended.
async function send(page, text, answer) {
  const box = page.getByPlaceholder("Message Orvane...");
  await box.fill(text);
  // The window draws typed text once per frame, and Enter sends only what
  // has been drawn: wait for the send button to take the text.
  await page.waitForFunction(() => !document.querySelector('[title="Send (Enter)"]')?.disabled);
  await box.press("Enter");
  await page.locator(".bubble-answer", { hasText: answer }).waitFor();
  await page.getByText("Generating response...").waitFor({ state: "detached" });
}

const titles = (page) => page.locator(".sidebar-chat-title").allTextContents();
const text = (page, selector) => page.locator(selector).textContent();

// The window redraws on the frame after a change: read until what is shown
// matches, then assert on the last reading.
async function eventually(read, expected, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  let actual = await read();
  while (!isDeepStrictEqual(actual, expected) && Date.now() < deadline) {
    await sleep(50);
    actual = await read();
  }
  assert.deepEqual(actual, expected);
}

describe("sidebar in the browser", () => {
  it("finds a chat by its answer, and deleting the open chat opens the newest remaining one", async () => {
    engine.setScript({
      queue: [
        { answer: "Apples grow on trees." },
        { answer: "Bananas are berries, botanically." },
        { answer: "Cherries come in sweet and sour kinds." },
      ],
    });
    const page = await openPage();
    await send(page, "first question", "Apples grow on trees.");
    await page.getByRole("button", { name: "New Chat" }).click();
    await send(page, "second question", "Bananas are berries, botanically.");
    await page.getByRole("button", { name: "New Chat" }).click();
    await send(page, "third question", "Cherries come in sweet and sour kinds.");
    const all = ["third question", "second question", "first question"];
    await eventually(() => titles(page), all);
    assert.deepEqual(await page.locator(".sidebar-group-label").allTextContents(), ["Today"]);

    const search = page.getByPlaceholder("Search conversations...");
    await search.fill("BERRIES");
    await eventually(() => titles(page), ["second question"]);
    await search.fill("   ");
    await eventually(() => titles(page), all);
    await search.fill("");

    await page.locator(".sidebar-chat-open", { hasText: "second question" }).click();
    await eventually(() => text(page, ".header-title"), "second question");
    const row = page.locator(".sidebar-chat", { hasText: "second question" });
    await row.hover();
    await row.getByTitle("Delete Chat").click();

    await eventually(() => titles(page), ["third question", "first question"]);
    await eventually(() => text(page, ".header-title"), "third question");
    assert.equal(await text(page, ".sidebar-chat-active"), "third question");
    await page.reload();
    await eventually(() => titles(page), ["third question", "first question"]);
    await page.close();
  });
});

describe("spotlight overlay in the browser", () => {
  it("Alt+Space twice opens and closes it; a question streams an answer and creates no chat", async () => {
    engine.setScript({ chat: { pieces: ["Paris ", "is the ", "capital."], pieceDelayMs: 150 } });
    engine.requests.length = 0;
    const page = await openPage();
    const overlay = page.locator(".spotlight");
    const storedChats = () => readStoredChats(page);
    const chatsBefore = await storedChats();
    const titlesBefore = await titles(page);

    await page.keyboard.press("Alt+Space");
    await overlay.waitFor();
    await page.waitForFunction(() => document.activeElement?.classList.contains("spotlight-input"));
    await page.keyboard.press("Alt+Space");
    await overlay.waitFor({ state: "detached" });
    // The second key, for desktops that keep Alt+Space; the header names it on Linux.
    assert.equal(await page.locator("header .header-spotlight").textContent(), "Alt+SpaceCtrl+K");
    await page.keyboard.press("Control+K");
    await overlay.waitFor();
    await page.keyboard.press("Control+K");
    await overlay.waitFor({ state: "detached" });

    await page.keyboard.press("Alt+Space");
    await page.waitForFunction(() => document.activeElement?.classList.contains("spotlight-input"));
    await page.keyboard.type(" Capital of France? ");
    await page.keyboard.press("Enter");
    await page.locator(".spotlight-cursor").waitFor();
    assert.equal(await page.locator(".spotlight-copy").count(), 0);
    await page.locator(".spotlight-copy").waitFor();
    assert.equal(await page.locator(".spotlight-answer").textContent(), "Paris is the capital.");

    assert.deepEqual(
      chatBodies(engine).map((b) => [b.model, b.messages]),
      [["gemma-2b", [{ role: "user", content: " Capital of France? " }]]],
    );
    assert.deepEqual(await storedChats(), chatsBefore);
    assert.deepEqual(await titles(page), titlesBefore);

    await page.keyboard.press("Escape");
    await overlay.waitFor({ state: "detached" });
    await page.close();
  });
});

describe("spotlight overlay with the engine down", () => {
  it("waits out the start attempts with only its cursor, then goes idle without a word", async () => {
    const page = await browser.context.newPage();
    // Every request to the engine is refused, as with no engine on the port.
    await page.route((url) => url.origin === PAGE_ENGINE_URL, (route) => route.abort("connectionrefused"));
    await page.goto(site.url + "/");
    await page.locator(".memory-gauge").waitFor();
    await page.keyboard.press("Alt+Space");
    await page.waitForFunction(() => document.activeElement?.classList.contains("spotlight-input"));
    await page.keyboard.type("anyone there?");
    await page.keyboard.press("Enter");
    await page.locator(".spotlight-cursor").waitFor();
    assert.equal(await text(page, ".spotlight-answer"), "");
    // The engine client polls twenty times before it gives up.
    await page.locator(".spotlight-cursor").waitFor({ state: "detached", timeout: 60_000 });
    assert.equal(await page.locator(".spotlight-answer").count(), 0);
    assert.equal(await page.locator(".spotlight-copy").count(), 0);
    assert.doesNotMatch(await text(page, ".spotlight"), /engine|error/i);
    assert.equal(await page.locator(".spotlight-send").isEnabled(), true);
    await page.close();
  });
});

describe("memory gauge in the browser", () => {
  it("keeps the starting figures where there is no host", async () => {
    const page = await openPage();
    await sleep(4500);
    assert.equal(await page.locator("header .memory-gauge").textContent(), "RAM3.2 / 8 GB");
    await page.close();
  });
});
