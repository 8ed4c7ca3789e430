// The chat in the real window: the host starts the engine stand-in placed
// where a shipped engine would sit (./orvane-cli/bin/orvane under its working
// directory), the header reaches "engine: active", a message typed into the
// composer gets its streamed answer, and the chat outlives a host restart.

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { readChatDatabase } from "./chat-database.mjs";
import { launchHost, removeScratch } from "./harness.mjs";
import { longChats } from "../../ui/test/e2e/long-chats.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const ENGINE = "http://127.0.0.1:8080";
const ANSWER = "Streaming sends **pieces** as they are made. The area is $\\pi r^2$.\n\n```js\nconst x = 1;\n```\n\nThat is all.";

async function assertPortFree(port) {
  const probe = createServer();
  await new Promise((ok, fail) => {
    probe.once("error", (err) => fail(new Error(`port ${port} is in use; this test needs it free (${err.message})`)));
    probe.listen(port, "127.0.0.1", ok);
  });
  await new Promise((ok) => probe.close(ok));
}

// The page's state, read in the page: WebDriver's element text follows
// rendering, and the header text is what the user sees.
const read = (host) =>
  host.executeScript(`
    const q = (s) => document.querySelector(s);
    return {
      engine: q(".header-engine-active") ? "active" : q(".header-engine-start")?.textContent ?? null,
      title: q("header .header-title")?.textContent ?? null,
      user: [...document.querySelectorAll(".bubble-user")].map((e) => e.textContent),
      answer: q(".bubble-answer .markdown")?.textContent ?? null,
      streaming: Boolean(q(".streaming-row")),
      dot: q(".streaming-dot") ? getComputedStyle(q(".streaming-dot")).backgroundColor : null,
      code: q(".bubble-answer .code-block-label")?.textContent ?? null,
      math: Boolean(q(".bubble-answer .katex")),
      // Unseen, but there for assistive technology once the first frame is out.
      mathml: q(".bubble-answer .katex-mathml") ? getComputedStyle(q(".bubble-answer .katex-mathml")).display : null,
      coloured: Boolean(q(".bubble-answer .code-block .token")),
      theme: document.documentElement.getAttribute("data-theme"),
    };`);

describe("chat in the real window", { timeout: 240000 }, () => {
  let root;
  let host;
  let runs;

  before(async () => {
    await assertPortFree(8080);
    root = mkdtempSync(join(tmpdir(), "orvane-e2e-chat-"));
    const bin = join(root, "work", "orvane-cli", "bin");
    mkdirSync(bin, { recursive: true });
    // A link keeps the stand-in's sibling modules reachable.
    symlinkSync(join(repo, "tools", "engine-standin", "orvane"), join(bin, "orvane"));
    const script = join(root, "standin-script.json");
    writeFileSync(script, JSON.stringify({ chat: { answer: ANSWER, pieceDelayMs: 40 } }));
    runs = join(root, "standin-runs.log");
    host = await launchHost({
      root,
      env: { ORVANE_STANDIN_SCRIPT: script, ORVANE_STANDIN_LOG: runs, MESA_SHADER_CACHE_DISABLE: "true" },
    });
  });

  after(async () => {
    await host?.dispose();
    // The engine is detached from the host and outlives it by design.
    await fetch(`${ENGINE}/__control/shutdown`, { method: "POST" }).catch(() => {});
    if (!root || process.env.ORVANE_E2E_KEEP) return;
    removeScratch(root);
  });

  it("starts the engine through the host and shows 'engine: active'", async () => {
    await host.waitFor(async () => (await read(host)).engine === "active", {
      timeout: 45000,
      message: "the header never showed the engine as active",
    });
    const started = readFileSync(runs, "utf8").trim().split("\n").map((line) => JSON.parse(line));
    assert.equal(started.length, 1);
    assert.equal(started[0].cwd, host.dirs.cwd);
    assert.deepEqual(started[0].argv.slice(-5), ["serve", "--model", "gemma-2b", "--port", "8080"]);
    const requests = await (await fetch(`${ENGINE}/__control/requests`)).json();
    assert.ok(requests.some((r) => r.path === "/health"), "the page never asked the stand-in for its health");
  });

  it("streams the answer to a message typed into the composer", async () => {
    const box = await host.find("textarea");
    await host.click(box);
    await host.sendKeys(box, "How does streaming work?\uE007");
    const midway = await host.waitFor(
      async () => {
        const s = await read(host);
        return s.streaming && s.answer && s.answer.length > 0 ? s : null;
      },
      { timeout: 15000, message: "no streamed text while streaming" },
    );
    assert.ok(midway.answer.length < "Streaming sends pieces as they are made.".length + 40);
    // The dot's colour comes through a custom property and a colour mix;
    // where the web view lacked either, the dot would be drawn transparent.
    assert.ok(midway.dot && !/^(transparent|rgba\(0, 0, 0, 0\))$/.test(midway.dot), `streaming dot drawn as ${midway.dot}`);
    const done = await host.waitFor(
      async () => {
        const s = await read(host);
        return !s.streaming && s.answer?.includes("That is all.") ? s : null;
      },
      { timeout: 30000, message: "the answer did not finish" },
    );
    assert.equal(done.title, "How does streaming work?");
    assert.deepEqual(done.user, ["How does streaming work?"]);
    assert.equal(done.code, "js");
    assert.ok(done.math);
    await host.screenshot("chat-light");

    const themeButton = await host.find('header [title="Switch to Dark Mode"]');
    await host.click(themeButton);
    await host.waitFor(async () => (await read(host)).theme === "dark", { message: "the theme did not switch" });
    // Past the body's 0.15 s colour transition.
    await new Promise((r) => setTimeout(r, 400));
    await host.screenshot("chat-dark");
  });

  it("keeps the chat, and the theme, across a restart of the host, its math and code drawn", async () => {
    await host.restart();
    const after_ = await host.waitFor(
      async () => {
        const s = await read(host);
        return s.answer?.includes("That is all.") ? s : null;
      },
      { timeout: 30000, message: "the chat was not restored" },
    );
    assert.equal(after_.title, "How does streaming work?");
    assert.deepEqual(after_.user, ["How does streaming work?"]);
    assert.equal(after_.theme, "dark");
    // The restored answer's math and code are drawn with it, not after it.
    assert.equal(after_.code, "js");
    assert.ok(after_.math, "the restored answer's formula is not typeset");
    await host.waitFor(async () => ![null, "none"].includes((await read(host)).mathml), {
      timeout: 5000,
      message: "the restored formula's MathML stays out of the layout",
    });
    assert.ok(after_.coloured, "the restored answer's code is not highlighted");
    await host.waitFor(async () => (await read(host)).engine === "active", { timeout: 15000 });
  });

  // Last: it adds a second exchange to the chat.
  it("never leaves the interface for a click on a link in an answer", async () => {
    const answer = "See [the guide](docs/guide.md), [the site](https://example.org/site) or [this](javascript:alert(1)). Done.";
    const put = await fetch(`${ENGINE}/__control/script`, {
      method: "PUT",
      body: JSON.stringify({ chat: { answer, pieceDelayMs: 10 } }),
    });
    assert.equal(put.status, 204);
    const box = await host.find("textarea");
    await host.click(box);
    await host.sendKeys(box, "Where are the docs?\uE007");
    await host.waitFor(
      () => host.executeScript("return [...document.querySelectorAll('.bubble-answer')].at(-1)?.textContent.includes('Done.') && !document.querySelector('.streaming-row')"),
      { timeout: 30000, message: "the answer with links did not finish" },
    );
    await host.sendKeys(box, "not sent yet");
    // Gone if the document were loaded afresh.
    await host.executeScript("window.__sameDocument = true;");
    const links = await host.executeScript(
      `return [...[...document.querySelectorAll(".bubble-answer")].at(-1).querySelectorAll("a")].map((a, i) => {
         a.id = "answer-link-" + i;
         return [a.id, a.getAttribute("href")];
       });`,
    );
    assert.deepEqual(links.map(([, href]) => href), ["docs/guide.md", "https://example.org/site", ""]);
    const opened = host.openedUrls().length;
    for (const [id] of links) {
      await host.click(await host.find(`#${id}`));
      await new Promise((r) => setTimeout(r, 300));
    }
    await host.waitFor(() => host.openedUrls().length > opened, { message: "the outside link was not opened" });
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(host.openedUrls().slice(opened), ["https://example.org/site"]);
    assert.equal(await host.executeScript("return window.__sameDocument === true"), true);
    assert.equal(await host.executeScript("return document.querySelector('textarea').value"), "not sent yet");
    assert.equal(await host.currentUrl(), "orvane://localhost/");
  });

  // Closing the window takes the page with it: what it stores last must land
  // before, and an answer cut short must say so after a restart.
  it("keeps an answer cut by closing the window marked as cut short, and stores a question closed before any answer without an engine error", async () => {
    const script = (chat) => fetch(`${ENGINE}/__control/script`, { method: "PUT", body: JSON.stringify({ chat }) });
    // Whatever the composer holds (one short line) is deleted first.
    const ask = async (question) => {
      const box = await host.find("textarea");
      await host.click(box);
      await host.sendKeys(box, `\uE010${"\uE003".repeat(40)}${question}\uE007`);
    };
    const last = () =>
      host.executeScript(`
        const answer = [...document.querySelectorAll(".bubble-answer")].at(-1);
        return {
          question: [...document.querySelectorAll(".bubble-user")].at(-1)?.textContent ?? null,
          text: answer?.querySelector(".answer-body")?.textContent ?? null,
          whole: answer?.textContent ?? null,
          cut: answer?.querySelector(".answer-interrupted")?.textContent ?? null,
          streaming: Boolean(document.querySelector(".streaming-row")),
        };`);
    const closeAndStartAgain = async () => {
      assert.deepEqual(await host.closeWindow(), { status: 0, signal: null });
      const lines = host.stdout().split("\n").filter(Boolean);
      assert.ok(lines.includes("Window main event: CloseRequested"));
      assert.equal(lines.at(-1), "Window main event: Destroyed");
      await host.startSession();
    };

    const words = Array.from({ length: 300 }, (_, i) => `word${i} `);
    assert.equal((await script({ pieces: words, pieceDelayMs: 100 })).status, 204);
    await ask("Tell me a long story");
    await host.waitFor(async () => (await last()).text?.includes("word3"), {
      timeout: 15000,
      message: "no streamed text to cut",
    });
    await closeAndStartAgain();
    const cut = await host.waitFor(
      async () => {
        const s = await last();
        return s.question === "Tell me a long story" && s.text ? s : null;
      },
      { timeout: 30000, message: "the cut answer was not restored" },
    );
    assert.match(cut.cut ?? "", /^Answer interrupted: the window was closed/);
    assert.ok(cut.text.startsWith("word0 word1 word2 word3"), cut.text);
    assert.ok(!cut.text.includes("word299"));
    assert.equal(cut.streaming, false);

    assert.equal((await script({ stallAfter: 1 })).status, 204);
    await ask("Are you there?");
    await host.waitFor(async () => {
      const s = await last();
      return s.question === "Are you there?" && s.streaming;
    }, { message: "the question was not sent" });
    await closeAndStartAgain();
    const unanswered = await host.waitFor(
      async () => {
        const s = await last();
        return s.question === "Are you there?" && s.whole !== null ? s : null;
      },
      { timeout: 30000, message: "the unanswered question was not restored" },
    );
    assert.ok(!unanswered.whole.includes("Offline engine error"), unanswered.whole);
    assert.equal(unanswered.text, "");
    assert.match(unanswered.cut ?? "", /^Answer interrupted: the window was closed/);
    await host.screenshot("chat-closed-before-any-answer");
  });
});

describe("a long chat restored in the real window", { timeout: 120000 }, () => {
  let host;
  after(() => host?.dispose());

  it("draws its end first and older messages as the view is scrolled up to them, formulas and code typeset", async () => {
    host = await launchHost({ env: { MESA_SHADER_CACHE_DISABLE: "true" } });
    const chat = longChats().find((c) => c.chat.id === "chat_rich").chat;
    // Stored beside the running page once it has set up its database, then
    // read back by a new start of the host.
    await host.waitFor(() => readChatDatabase(host, "migrated"), { timeout: 30000, message: "the page did not set up its database" });
    const stored = await host.executeAsync(
      `const [chat, done] = arguments;
       localStorage.setItem("orvane_desktop_active_chat_id", chat.id);
       const open = indexedDB.open("orvane");
       open.onerror = () => done("open: " + open.error);
       open.onsuccess = () => {
         const tx = open.result.transaction("chats", "readwrite");
         tx.objectStore("chats").put({ order: 0, chat }, chat.id);
         tx.oncomplete = () => { open.result.close(); done("ok"); };
         tx.onabort = () => done("abort: " + tx.error);
       };`,
      [chat],
    );
    assert.equal(stored, "ok");
    await host.restart();
    const rows = () => host.executeScript("return document.querySelectorAll('.message-row').length");
    await host.waitFor(async () => (await rows()) > 0, { timeout: 30000, message: "the long chat was not restored" });
    // Settled: the same number of messages drawn for a second and a half.
    let settled = await rows();
    for (let same = 0; same < 3; ) {
      await new Promise((r) => setTimeout(r, 500));
      const now = await rows();
      same = now === settled ? same + 1 : 0;
      settled = now;
    }
    assert.ok(settled < 50, `all ${settled} messages were drawn before the view was scrolled`);
    assert.match(await host.executeScript("return [...document.querySelectorAll('.bubble-answer')].at(-1).textContent"), /End of answer 24\./);

    for (let n = settled; n < 50; ) {
      await host.executeScript("document.querySelector('.message-list').scrollTop = 0");
      n = await host.waitFor(async () => ((await rows()) > n ? rows() : null), { message: `no older messages above ${n}` });
    }
    assert.equal(await host.executeScript("return document.querySelector('.bubble-user').textContent"), "Question 0");
    assert.equal(await host.executeScript("return document.querySelectorAll('.bubble-answer .katex-display').length"), 25);
    assert.equal(await host.executeScript("return document.querySelectorAll('.bubble-answer .code-block .token').length > 0"), true);
  });
});
