// Stopping, regenerating and editing, in Debian's Chromium against the
// built bundle and the engine stand-in on the page's own 127.0.0.1:8080.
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
  engine = await start({ port: 8080 });
});

after(async () => {
  await browser?.close();
  await engine?.close();
  await site?.close();
});

const chats = () => engine.requests.filter((r) => r.path === "/v1/chat/completions" && r.method === "POST");
const sentMessages = () => chats().map((r) => JSON.parse(r.body).messages);

async function freshPage() {
  const page = await browser.context.newPage();
  await page.goto(`${site.url}/`);
  await clearStorage(page);
  await page.reload();
  await page.getByText("engine: active").waitFor();
  engine.requests.length = 0;
  return page;
}

async function send(page, text) {
  const box = page.getByPlaceholder("Message Orvane...");
  await box.fill(text);
  await box.press("Enter");
}

const answerDone = (page) => page.getByText("Generating response...").waitFor({ state: "detached", timeout: 10_000 });

describe("the chat's controls", () => {
  it("stops an answer: the engine's connection closes, and the text with its mark survives a reload", async () => {
    const pieces = Array.from({ length: 60 }, (_, i) => `w${i} `);
    engine.setScript({ chat: { pieces, pieceDelayMs: 80 } });
    const page = await freshPage();
    await send(page, "a long answer please");
    const bubble = page.locator(".bubble-answer");
    await bubble.getByText("w3").waitFor();
    await page.getByRole("button", { name: "Stop answer" }).click();
    await answerDone(page);
    await bubble.locator(".answer-stopped", { hasText: "Stopped" }).waitFor();
    const kept = (await bubble.locator(".markdown").textContent()).trim();
    assert.match(kept, /^w0 w1 w2 w3\b/);
    assert.ok(!kept.includes("w59"));
    // The engine saw the client go, and could stop writing.
    for (let i = 0; i < 20 && chats()[0]?.clientLeft !== true; i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal(chats()[0].clientLeft, true);
    // Escape in the composer stops too.
    await send(page, "another one");
    await page.locator(".bubble-answer").nth(1).getByText("w2").waitFor();
    await page.getByPlaceholder("Message Orvane...").press("Escape");
    await page.locator(".bubble-answer").nth(1).locator(".answer-stopped").waitFor();

    await page.waitForTimeout(500);
    await page.reload();
    await page.locator(".bubble-answer").nth(1).locator(".answer-stopped").waitFor();
    assert.equal((await page.locator(".bubble-answer .markdown").first().textContent()).trim(), kept);
    const [stored] = await storedChats(page);
    assert.equal(stored.messages[1].stopped, true);
    assert.equal(stored.messages[1].interrupted, undefined);
    await page.close();
  });

  it("regenerates and edits the last exchange, sending exactly the history shown", async () => {
    engine.setScript({ queue: [{ answer: "First answer." }, { answer: "Second answer." }, { answer: "Edited answer." }, { answer: "Follow-up." }] });
    const page = await freshPage();
    await send(page, "Original question");
    await page.locator(".bubble-answer", { hasText: "First answer." }).waitFor();
    await answerDone(page);

    await page.getByRole("button", { name: "Regenerate answer" }).click();
    await page.locator(".bubble-answer", { hasText: "Second answer." }).waitFor();
    await answerDone(page);
    assert.equal(await page.locator(".answer-version-count").textContent(), "2/2");

    await page.getByRole("button", { name: "Edit message" }).click();
    const editor = page.getByRole("textbox", { name: "Edited message" });
    await editor.fill("Edited question");
    await editor.press("Enter");
    await page.locator(".bubble-answer", { hasText: "Edited answer." }).waitFor();
    await answerDone(page);
    assert.equal(await page.locator(".answer-version-count").textContent(), "3/3");
    assert.equal(await page.locator(".bubble-user").textContent(), "Edited question");

    // Back to the first version: its question and answer are shown, and sent.
    await page.getByRole("button", { name: "Previous version" }).click();
    await page.locator(".answer-version-count", { hasText: "2/3" }).waitFor();
    await page.getByRole("button", { name: "Previous version" }).click();
    await page.locator(".answer-version-count", { hasText: "1/3" }).waitFor();
    assert.equal(await page.locator(".answer-version-count").textContent(), "1/3");
    assert.equal(await page.locator(".bubble-user").textContent(), "Original question");
    await send(page, "And then?");
    await page.locator(".bubble-answer", { hasText: "Follow-up." }).waitFor();
    assert.deepEqual(sentMessages(), [
      [{ role: "user", content: "Original question" }],
      [{ role: "user", content: "Original question" }],
      [{ role: "user", content: "Edited question" }],
      [
        { role: "user", content: "Original question" },
        { role: "assistant", content: "First answer." },
        { role: "user", content: "And then?" },
      ],
    ]);
    await page.close();
  });

  it("typesets math written in \\( \\) and \\[ \\], streamed in random pieces", async () => {
    const answer =
      "The area is \\(\\pi r^2\\), and the sum \\[\\sum_{i=1}^n i = \\frac{n(n+1)}{2}\\] holds.\n\n" +
      "\\[\nE = mc^2\n\\]\n\nA call f\\(x) stays text.";
    // Cut at seeded random places, inside the marks too.
    let seed = 7;
    const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    const pieces = [];
    for (let at = 0; at < answer.length; ) {
      const size = 1 + Math.floor(rand() * 5);
      pieces.push(answer.slice(at, at + size));
      at += size;
    }
    engine.setScript({ chat: { pieces, pieceDelayMs: 15 } });
    const page = await freshPage();
    await send(page, "some math");
    const bubble = page.locator(".bubble-answer");
    await bubble.getByText("stays text.").waitFor();
    await answerDone(page);
    const formulas = await bubble.locator(".katex annotation").allTextContents();
    assert.deepEqual(formulas, ["\\pi r^2", "\\sum_{i=1}^n i = \\frac{n(n+1)}{2}", "E = mc^2"]);
    assert.equal(await bubble.locator(".katex-display").count(), 2);
    assert.match(await bubble.textContent(), /A call f\(x\) stays text\./);
    await page.close();
  });
});
