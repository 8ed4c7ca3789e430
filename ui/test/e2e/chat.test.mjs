// The chat itself in Debian's Chromium: the built bundle served on loopback
// as a plain browser opens it (no host bridge, so the page starts nothing and
// only polls), with the engine stand-in on the page's own 127.0.0.1:8080.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import { start } from "../../../tools/engine-standin/server.mjs";
import { clearStorage, launchBrowser, storedChats } from "./browser.mjs";
import { longChats } from "./long-chats.mjs";
import { serveStatic } from "./static-server.mjs";

let site;
let browser;
let engine;

// The first test needs the engine's port free: nothing may answer there
// until the test starts the stand-in itself.
async function assertPortFree(port) {
  const probe = net.createServer();
  await new Promise((resolve, reject) => {
    probe.once("error", (err) => reject(new Error(`port ${port} is in use; these tests need it free (${err.message})`)));
    probe.listen(port, "127.0.0.1", resolve);
  });
  await new Promise((resolve) => probe.close(resolve));
}

before(async () => {
  await assertPortFree(8080);
  site = await serveStatic();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await engine?.close();
  await site?.close();
});

const headerTitle = (page) => page.locator("header .header-title").textContent();

async function send(page, text) {
  const box = page.getByPlaceholder("Message Orvane...");
  await box.fill(text);
  await box.press("Enter");
}

describe("the chat in a plain browser", () => {
  it("first start with no engine: 'orvane', 'gemma-2b', 'starting...', then 'start engine', then 'engine: active'", async () => {
    const page = await browser.context.newPage();
    await page.goto(`${site.url}/`);
    assert.equal(await headerTitle(page), "orvane");
    assert.equal(await page.locator("header .header-badge").textContent(), "gemma-2b");
    const start_ = page.getByTitle("Start Orvane local engine daemon");
    assert.equal(await start_.textContent(), "starting...");
    assert.equal(await start_.isDisabled(), true);
    // Without a host the page only polls: 20 refused checks, 500 ms apart.
    await page.getByText("start engine", { exact: true }).waitFor({ timeout: 45_000 });
    assert.equal(await start_.isEnabled(), true);

    engine = await start({ port: 8080 });
    await page.getByText("engine: active").waitFor({ timeout: 10_000 });
    await page.close();
  });

  it("streams an answer as Markdown with math and code, and keeps it across a reload, drawn whole from the first frame", async () => {
    const answer = "Use **bold**, $a^2+b^2=c^2$ and:\n\n```python\nprint('hi')\n```\n\nDone.";
    engine.setScript({ chat: { answer, pieceDelayMs: 20 } });
    const page = await browser.context.newPage();
    await page.goto(`${site.url}/`);
    await page.getByText("engine: active").waitFor();
    await send(page, "  Show me Markdown  ");
    await page.getByText("Generating response...").waitFor();
    const bubble = page.locator(".bubble-answer");
    await bubble.getByText("Done.").waitFor();
    await page.getByText("Generating response...").waitFor({ state: "detached" });

    const check = async () => {
      assert.equal(await headerTitle(page), "Show me Markdown");
      assert.equal(await page.locator(".bubble-user").textContent(), "Show me Markdown");
      assert.equal(await bubble.locator("strong").textContent(), "bold");
      assert.equal(await bubble.locator(".katex annotation").textContent(), "a^2+b^2=c^2");
      assert.equal(await bubble.locator(".code-block-label").textContent(), "python");
      assert.ok((await bubble.locator(".code-block .token").count()) > 0);
    };
    await check();
    // The final save follows the end of the answer; give it a moment.
    let stored = [];
    for (let i = 0; i < 50 && stored[0]?.messages[1]?.content !== answer; i++) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      stored = await storedChats(page);
    }
    assert.equal(stored[0].messages[1].content, answer);

    // From the reload on, note every answer or formula the page ever shows
    // waiting for its renderer, or in plain text for want of one.
    await page.addInitScript(() => {
      window.__unrendered = [];
      new MutationObserver(() => {
        for (const el of document.querySelectorAll(".markdown-pending, .math-pending, .markdown-plain"))
          window.__unrendered.push(el.className);
      }).observe(document, { childList: true, subtree: true });
    });
    await page.reload();
    await bubble.getByText("Done.").waitFor();
    await check();
    // The restored answer's first frame already holds its math and code.
    assert.deepEqual(await page.evaluate(() => window.__unrendered), []);
    await page.close();
  });

  it("an engine failure before any text reads 'Offline engine error: ' and the message", async () => {
    engine.setScript({ chat: { status: 500, body: "model not loaded" } });
    const page = await browser.context.newPage();
    await page.goto(`${site.url}/`);
    await page.getByRole("button", { name: "New conversation" }).click();
    await send(page, "will fail");
    await page
      .locator(".bubble-answer", { hasText: "Offline engine error: Server returned 500: model not loaded" })
      .waitFor();
    await page.getByText("Generating response...").waitFor({ state: "detached" });
    await page.close();
  });

  it("opening another chat while an answer streams leaves the answer growing in its own chat", async () => {
    const pieces = Array.from({ length: 30 }, (_, i) => `word${i} `);
    engine.setScript({ chat: { pieces, pieceDelayMs: 60 } });
    const page = await browser.context.newPage();
    await page.goto(`${site.url}/`);
    await page.getByRole("button", { name: "New conversation" }).click();
    await send(page, "long answer please");
    await page.locator(".bubble-answer", { hasText: "word3" }).waitFor();

    await page.getByRole("button", { name: "New conversation" }).click();
    await page.locator(".greeting").waitFor();
    // The streaming row follows the window, not the chat.
    await page.getByText("Generating response...").waitFor();
    await page.getByText("Generating response...").waitFor({ state: "detached", timeout: 10_000 });
    assert.equal(await page.locator(".bubble-answer").count(), 0);

    await page.locator(".sidebar-chat-open", { hasText: "long answer please" }).click();
    await page.locator(".bubble-answer", { hasText: "word29" }).waitFor();
    assert.equal((await page.locator(".bubble-answer .markdown").textContent()).trim(), pieces.join("").trim());
    await page.close();
  });
});

// A page opened on a stored chat, as a start of the program finds it.
async function openStored(chat) {
  const page = await browser.context.newPage();
  await page.goto(`${site.url}/`);
  await clearStorage(page);
  await page.evaluate((c) => {
    localStorage.setItem("orvane_desktop_chats_v1", JSON.stringify([c]));
    localStorage.setItem("orvane_desktop_active_chat_id", c.id);
  }, chat);
  await page.reload();
  return page;
}

// How many messages are drawn once that number has stayed the same for a second.
async function settledRows(page) {
  const rows = () => page.locator(".message-row").count();
  let settled = await rows();
  for (let same = 0; same < 2; ) {
    await page.waitForTimeout(500);
    const now = await rows();
    same = now === settled ? same + 1 : 0;
    settled = now;
  }
  return settled;
}

describe("a long chat restored in a plain browser", () => {
  for (const { name, chat } of longChats()) {
    it(`${name}: shows its end in the first frame, drawn whole and filling the view, and draws older messages as the view nears them`, async () => {
      const page = await openStored(chat);
      await page.locator(".message-row").first().waitFor();

      // From the next start on, note at every frame for a second how many
      // messages are drawn, whether they fill the view, how far the view is
      // from the end of the list, and anything waiting for its renderer.
      await page.addInitScript(() => {
        window.__frames = [];
        let first = 0;
        const note = (time) => {
          const list = document.querySelector(".message-list");
          const rows = document.querySelectorAll(".message-row").length;
          if (list && rows > 0) {
            first ||= time;
            window.__frames.push({
              rows,
              filled: list.firstElementChild.offsetHeight >= list.clientHeight,
              fromEnd: list.scrollHeight - list.scrollTop - list.clientHeight,
              unrendered: document.querySelectorAll(".markdown-pending, .math-pending, .markdown-plain").length,
              lastShown: list.querySelector(".message-row:last-child .bubble")?.textContent ?? "",
            });
          }
          if (!first || time - first < 1000) requestAnimationFrame(note);
          else window.__settled = true;
        };
        requestAnimationFrame(note);
      });
      await page.reload();
      await page.waitForFunction(() => window.__settled);
      const frames = await page.evaluate(() => window.__frames);
      assert.ok(frames[0].rows < 50, `the first frame drew all ${frames[0].rows} messages`);
      assert.match(frames[0].lastShown, /End of answer 24\./);
      for (const f of frames) {
        assert.ok(f.filled, `${f.rows} messages drawn leave room in the view`);
        assert.ok(f.fromEnd < 2, `the view left the end of the chat by ${f.fromEnd}px with ${f.rows} messages drawn`);
        assert.equal(f.unrendered, 0, "an answer or formula waited for its renderer");
      }
      const settled = await settledRows(page);
      assert.ok(settled > frames[0].rows, "no older messages were drawn above the end");
      assert.ok(settled < 50, "a chat opened at its end drew every older message without being scrolled");

      // Scrolled to the top of what is drawn, again and again: each time an
      // older batch comes in above, and the message at the top of the view
      // stays where it was.
      const topOfView = () =>
        page.evaluate(() => {
          const list = document.querySelector(".message-list");
          list.scrollTop = 0;
          const row = document.querySelector(".message-row");
          return { rows: document.querySelectorAll(".message-row").length, text: row.textContent, top: row.getBoundingClientRect().top };
        });
      let before = await topOfView();
      while (before.rows < 50) {
        await page.waitForFunction((n) => document.querySelectorAll(".message-row").length > n, before.rows);
        const moved = await page.evaluate(
          (text) => [...document.querySelectorAll(".message-row")].find((r) => r.textContent === text)?.getBoundingClientRect().top,
          before.text,
        );
        assert.ok(Math.abs(moved - before.top) < 2, `the top message moved from ${before.top} to ${moved}px`);
        before = await topOfView();
      }
      assert.equal(await page.locator(".bubble-user").first().textContent(), "Question 0");
      if (chat.id === "chat_rich") {
        assert.equal(await page.locator(".bubble-answer .katex-display").count(), 25);
        assert.ok((await page.locator(".bubble-answer .code-block .token").count()) > 0);
      }
      await clearStorage(page);
      await page.close();
    });
  }

  // The view, pinned to the end, moves up as it grows: that scroll is what
  // brings the older messages in.
  it("draws older messages when the window grows taller than what is drawn, with nothing to scroll", async () => {
    const { chat } = longChats().find((c) => c.chat.id === "chat_short");
    const page = await openStored(chat);
    const settled = await settledRows(page);
    assert.ok(settled < 50, `all ${settled} messages were drawn before the window grew`);
    await page.setViewportSize({ width: 1100, height: 4000 });
    await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 50);
    assert.equal(await page.locator(".bubble-user").first().textContent(), "Question 0");
    await clearStorage(page);
    await page.close();
  });
});
