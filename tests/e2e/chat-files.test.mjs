// The user's chats as files in the real window: the daily backup on disk
// after a restart, a chat exported as Markdown through the save dialog, and a
// ChatGPT export imported through the open dialog, read in a worker. The dialogs are GTK's
// own, shown and accepted by the automation build's hook, as a user would
// (ORVANE_AUTOMATION_SAVE_FOLDER, ORVANE_AUTOMATION_OPEN_FILE).

import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { readChatDatabase } from "./chat-database.mjs";
import { launchHost } from "./harness.mjs";

const conversations = new URL("../../ui/core/chat-files/fixtures/conversations.json", import.meta.url);

const chat = {
  id: "chat_1700000000000",
  title: "Ряды: $\\sum 1/n^2$",
  model: "gemma-2b",
  createdAt: 1700000000000,
  updatedAt: 1700000000000,
  messages: [
    { id: "m1", role: "user", content: "Сумма $\\sum_{n\\ge1} 1/n^2$?", timestamp: 1700000000000 },
    { id: "m2", role: "assistant", content: "$$\\frac{\\pi^2}{6}$$\n\n```py\nprint(3.14**2/6)\n```", timestamp: 1700000001000, stopped: true },
  ],
};

const seed = `
  const [chat] = arguments;
  const request = indexedDB.open("orvane");
  request.onsuccess = () => {
    const db = request.result;
    const tx = db.transaction(["chats"], "readwrite");
    tx.objectStore("chats").put({ order: -1, chat }, chat.id);
    tx.oncomplete = () => { db.close(); window.__seeded = "ok"; };
    tx.onabort = () => (window.__seeded = "abort: " + tx.error);
  };
  request.onerror = () => (window.__seeded = "open: " + request.error);`;

const pad = (n) => String(n).padStart(2, "0");
const today = () => {
  const d = new Date();
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
};

describe("chats as files in the real window", { timeout: 300000 }, () => {
  let host;
  let outside;

  before(async () => {
    outside = mkdtempSync(join(tmpdir(), "orvane-chat-files-"));
    copyFileSync(conversations, join(outside, "conversations.json"));
    host = await launchHost({
      env: { ORVANE_AUTOMATION_SAVE_FOLDER: outside, ORVANE_AUTOMATION_OPEN_FILE: join(outside, "conversations.json") },
    });
  });

  after(async () => {
    await host?.dispose();
    if (outside) rmSync(outside, { recursive: true, force: true });
  });

  const notice = () =>
    host.waitFor(() => host.executeScript(`return document.querySelector("[data-testid=chat-files-notice]")?.textContent ?? null`), {
      timeout: 30000,
      message: "nothing was said of the export or import",
    });

  it("backs every chat up on disk after a restart, exports one as Markdown where the dialog says, and imports a ChatGPT export", async () => {
    await host.waitFor(() => readChatDatabase(host, "migrated"), { timeout: 30000, message: "the page did not set up its database" });
    await host.executeScript(seed, [chat]);
    assert.equal(await host.waitFor(() => host.executeScript("return window.__seeded ?? null")), "ok");
    await host.restart();

    const backup = join(host.dirs.home, ".orvane", "backups", `chats-${today()}.json`);
    const backedUp = await host.waitFor(
      () => {
        if (!existsSync(backup)) return null;
        const file = JSON.parse(readFileSync(backup, "utf8"));
        return file.chats.some((c) => c.id === chat.id) ? file : null;
      },
      { timeout: 30000, message: "no backup with the stored chat was written" },
    );
    assert.equal(backedUp.format, "orvane-chats");
    assert.deepEqual(backedUp.chats.find((c) => c.id === chat.id), chat);

    // The chat's menu, as the user opens it.
    const row = `[data-chat-id="${chat.id}"]`;
    await host.waitFor(() => host.executeScript(`return document.querySelector('${row}') !== null`), { message: "the chat is not listed" });
    await host.executeScript(`document.querySelector('${row} .sidebar-chat-more').style.opacity = "1"`);
    await host.click(await host.find(`${row} .sidebar-chat-more`));
    const item = await host.waitFor(async () => {
      const items = await host.findAll(`${row} [role=menuitem]`);
      for (const el of items) if ((await host.text(el)) === "Export as Markdown") return el;
      return null;
    });
    await host.click(item);
    assert.equal(await notice(), "Saved Ряды $ sum 1 n^2$.md");
    const written = readFileSync(join(outside, "Ряды $ sum 1 n^2$.md"), "utf8");
    assert.match(written, /^# Ряды: \$\\sum 1\/n\^2\$\n/);
    assert.ok(written.includes("## Assistant\n\n$$\\frac{\\pi^2}{6}$$\n\n```py\nprint(3.14**2/6)\n```\n\n*Stopped.*\n"));
    assert.deepEqual(readdirSync(outside).sort(), ["conversations.json", "Ряды $ sum 1 n^2$.md"].sort());
    await host.click(await host.find("[data-testid=chat-files-notice] button"));

    // Settings, Your chats: the last backup is shown, and an import adds.
    await host.click(await host.find('button[aria-label="Settings"]'));
    const index = await host.waitFor(() =>
      host.executeScript(`const i = [...document.querySelectorAll(".settings-row")].findIndex((e) => e.textContent.startsWith("Your chats")); return i < 0 ? null : i;`),
    );
    await host.click((await host.findAll(".settings-row"))[index]);
    const last = await host.waitFor(() => host.executeScript(`return document.querySelector("[data-testid=last-backup]")?.textContent ?? null`));
    assert.match(last, new RegExp(`Last backup: ${today()}`));
    await host.click(await host.find(".settings-chats-actions button:nth-child(2)"));
    assert.equal(
      await notice(),
      "Imported 2 chats; 1 had no messages; 1 could not be read (“Not a conversation”: it holds no message tree)",
    );
    const stored = await host.waitFor(async () => {
      const keys = await readChatDatabase(host, "chats");
      return keys?.includes("chatgpt_conv-1") ? keys : null;
    }, { message: "the imported chats were not stored" });
    assert.ok(stored.includes("chatgpt_conv-3"));
    // The worker the bundle names runs in this web view and reads an import.
    const answered = await host.executeAsync(`
      const done = arguments[0];
      (async () => {
        const main = await (await fetch(document.querySelector("script[type=module]").src)).text();
        const name = main.match(/import-worker-[\\w-]+\\.js/)?.[0];
        if (!name) return done("no worker in the bundle");
        const worker = new Worker("/assets/" + name, { type: "module" });
        worker.onerror = (e) => done("failed: " + (e.message ?? e));
        worker.onmessage = ({ data }) => data.kind === "progress" || done(data);
        worker.postMessage({ text: '{"format":"orvane-chats","version":1,"chats":[]}', have: [] });
      })().catch((e) => done(String(e)));`);
    assert.deepEqual(answered, { kind: "done", result: { kind: "orvane", already: 0, empty: 0, unreadable: [] } });
    await host.screenshot("chat-files-imported");
  });
});
