// Answers in Debian's Chromium against the built bundle, with the engine
// stand-in on the page's own 127.0.0.1:8080 scripted per test.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { start } from "../../../tools/engine-standin/server.mjs";
import { launchBrowser } from "./browser.mjs";
import { serveStatic } from "./static-server.mjs";

let site;
let browser;
let engine;

before(async () => {
  engine = await start({ port: 8080 });
  site = await serveStatic();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await engine?.close();
  await site?.close();
});

async function openApp() {
  const page = await browser.context.newPage();
  await page.goto(`${site.url}/`);
  await page.getByText("engine: active").waitFor();
  // Tests share the browser's storage: each starts its own chat.
  await page.getByRole("button", { name: "New conversation" }).click();
  return page;
}

async function send(page, text) {
  const box = page.getByPlaceholder("Message Orvane...");
  await box.fill(text);
  await box.press("Enter");
}

describe("answers in a plain browser", () => {
  it("no click on a link in an answer unloads the page; outside addresses open in a new tab", async () => {
    const outside = `${engine.url}/health`;
    const links = `[the guide](docs/guide.md) [bad](javascript:alert(1)) [out](${outside}) [up](#top)`;
    const rest = Array.from({ length: 40 }, (_, i) => ` w${i}`);
    engine.setScript({ chat: { pieces: [links, "\n\nmore:", ...rest], pieceDelayMs: 40 } });
    const page = await openApp();
    await send(page, "links please");
    const bubble = page.locator(".bubble-answer");
    await bubble.getByText("the guide").waitFor();

    // Marks that a reload would lose: a page-global, the unsent text, the streaming answer.
    await page.evaluate(() => (window.__sameDocument = true));
    const box = page.getByPlaceholder("Message Orvane...");
    await box.fill("unsent text");
    const before = page.url();
    const pagesBefore = browser.context.pages().length;

    await bubble.getByText("the guide").click();
    await bubble.getByText("bad").click();
    await bubble.getByText("up").click();
    await bubble.getByText("the guide").click({ button: "middle" });
    await bubble.getByText("the guide").click({ modifiers: ["Shift"] });
    const [opened] = await Promise.all([browser.context.waitForEvent("page"), bubble.getByText("out").click()]);
    await opened.waitForLoadState();
    assert.equal(opened.url(), outside);
    await opened.close();

    // Give a navigation that should not happen time to happen.
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__sameDocument), true);
    assert.equal(page.url(), before);
    assert.equal(browser.context.pages().length, pagesBefore);
    assert.equal(await box.inputValue(), "unsent text");

    // The answer that was streaming during the clicks runs to its end.
    await bubble.getByText("w39").waitFor();
    await page.getByText("Generating response...").waitFor({ state: "detached" });
    await page.close();
  });

  it("an answer cut short keeps its text and says so, also after a reload, and the next message can be sent", async () => {
    engine.setScript({
      queue: [{ pieces: ["Partial ", "answer ", "never finished"], cutAfter: 3 }],
      chat: { answer: "A whole answer." },
    });
    const page = await openApp();
    await send(page, "cut me off");
    const cut = page.locator(".bubble-answer").first();
    const mark = cut.locator(".answer-interrupted");
    await mark.waitFor();
    await page.getByText("Generating response...").waitFor({ state: "detached" });
    // A connection reset may take the last piece with it; what came stays.
    const kept = (await cut.locator(".markdown").textContent()).trim();
    assert.match(kept, /^Partial( answer)?$/);
    const why = await mark.textContent();
    assert.match(why, /^Answer interrupted: \S/);

    await page.reload();
    await mark.waitFor();
    assert.equal((await cut.locator(".markdown").textContent()).trim(), kept);
    assert.equal(await mark.textContent(), why);

    await send(page, "again");
    await page.locator(".bubble-answer", { hasText: "A whole answer." }).waitFor();
    assert.equal(await page.locator(".answer-interrupted").count(), 1);
    await page.close();
  });

  it("an answer still arriving when the page is reloaded is stored as cut short", async () => {
    const pieces = Array.from({ length: 60 }, (_, i) => `w${i} `);
    engine.setScript({ chat: { pieces, pieceDelayMs: 80 } });
    const page = await openApp();
    await send(page, "reload during this");
    const bubble = page.locator(".bubble-answer").first();
    await bubble.getByText("w3", { exact: false }).waitFor();
    await page.reload();
    await bubble.locator(".answer-interrupted", { hasText: "closed or reloaded" }).waitFor();
    assert.match((await bubble.locator(".markdown").textContent()).trim(), /^w0 w1 w2 w3\b/);
    assert.equal(await page.getByText("Generating response...").count(), 0);
    await page.close();
  });

  it("an engine that goes silent mid-answer, still answering its health check, ends it as interrupted after ten minutes, and sending works again", async () => {
    engine.setScript({
      queue: [{ pieces: ["Thinking ", "about ", "it"], stallAfter: 3 }],
      chat: { answer: "Back again." },
    });
    // A browser of its own: the faked clock holds for a whole browser context.
    const own = await launchBrowser();
    try {
      const page = await own.context.newPage();
      await page.clock.install();
      await page.goto(`${site.url}/`);
      await page.getByText("engine: active").waitFor();
      await send(page, "freeze please");
      const bubble = page.locator(".bubble-answer").first();
      await bubble.getByText("Thinking about").waitFor();
      await page.waitForTimeout(500);
      assert.equal(await page.getByText("Generating response...").count(), 1);

      // A minute of silence is no reason to give up on an engine that answers.
      await page.clock.fastForward(61_000);
      await page.waitForTimeout(1000);
      assert.equal(await page.getByText("Generating response...").count(), 1);
      await page.clock.fastForward(540_000);
      await page.clock.resume();
      await bubble.locator(".answer-interrupted", { hasText: "sent nothing for 10 min" }).waitFor();
      await page.getByText("Generating response...").waitFor({ state: "detached" });
      assert.equal((await bubble.locator(".markdown").textContent()).trim(), "Thinking about");

      await send(page, "are you back?");
      await page.locator(".bubble-answer", { hasText: "Back again." }).waitFor();
    } finally {
      await own.close();
    }
  });
});
