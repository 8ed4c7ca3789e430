// A long chat history in the real window: 50 million characters of chats in
// the web view's database come back after a restart of the host, and a
// change to them is one small write.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { readChatDatabase } from "./chat-database.mjs";
import { launchHost } from "./harness.mjs";

const CHATS = 5000;
const CHARS_PER_CHAT = 10_000;

// Stores CHATS chats of about CHARS_PER_CHAT characters each, the way the
// program keeps them, and marks the database as already holding every chat.
const seed = `
  const [count, size] = arguments;
  const done = (result) => (window.__seeded = result);
  // The page has set the database up; its stores are used as they are.
  const request = indexedDB.open("orvane");
  request.onerror = () => done("open: " + request.error);
  request.onsuccess = () => {
    const db = request.result;
    const tx = db.transaction(["chats", "meta"], "readwrite");
    const text = "the model answers from what it has learned ".repeat(Math.ceil(size / 88));
    for (let i = 0; i < count; i++) {
      const t = 1700000000000 + i * 60000;
      const chat = {
        id: "chat_" + t, title: "Stored chat " + i, model: "gemma-2b", createdAt: t, updatedAt: t,
        messages: [
          { id: "msg_" + t + "_u", role: "user", content: "Question " + i, timestamp: t },
          { id: "msg_" + t + "_a", role: "assistant", content: text.slice(0, size / 2) + " #" + i, timestamp: t },
          { id: "msg_" + (t + 1) + "_u", role: "user", content: text.slice(0, size / 2 - 100), timestamp: t + 1 },
        ],
      };
      tx.objectStore("chats").put({ order: i, chat }, chat.id);
    }
    tx.objectStore("meta").put({ chats: count }, "migrated");
    tx.oncomplete = () => { db.close(); done("ok"); };
    tx.onabort = () => done("abort: " + tx.error);
  };`;

// The list draws only the rows in view: the first ones, and the last ones
// once it is scrolled to the end (they are there only when every chat is).
const sidebar = (host) =>
  host.executeScript(`
    const titles = () => [...document.querySelectorAll(".sidebar-chat-title")].map((e) => e.textContent);
    const first = titles().slice(0, 3);
    const list = document.querySelector(".sidebar-list");
    list.scrollTop = list.scrollHeight;
    return { first };`);

const lastRow = (host) =>
  host.executeAsync(`
    const done = arguments[0];
    requestAnimationFrame(() => requestAnimationFrame(() => {
      const titles = [...document.querySelectorAll(".sidebar-chat-title")].map((e) => e.textContent);
      document.querySelector(".sidebar-list").scrollTop = 0;
      done(titles[titles.length - 1] ?? null);
    }));`);

describe("a long chat history in the real window", { timeout: 600000 }, () => {
  let host;

  before(async () => {
    host = await launchHost();
  });

  after(async () => {
    await host?.dispose();
  });

  it("shows 50 million characters of stored chats after a restart, and stores a deletion and a new chat among them", async () => {
    // Written beside the running page once it has set up its empty database;
    // holding no chats, it then writes none.
    await host.waitFor(() => readChatDatabase(host, "migrated"), {
      timeout: 30000,
      message: "the page did not set up its database",
    });
    await host.executeScript(seed, [CHATS, CHARS_PER_CHAT]);
    const seeded = await host.waitFor(() => host.executeScript("return window.__seeded ?? null"), {
      timeout: 180000,
      message: "the chats could not be stored",
    });
    assert.equal(seeded, "ok");

    await host.restart();
    const loaded = await host.waitFor(
      async () => {
        const s = await sidebar(host);
        return s.first.length === 3 && (await lastRow(host)) === "Stored chat 4999" ? s : null;
      },
      { timeout: 120000, message: "the stored chats did not all appear" },
    );
    assert.deepEqual(loaded.first, ["Stored chat 0", "Stored chat 1", "Stored chat 2"]);

    // One chat deleted and one made: each is one small write, however much is stored.
    const row = '[data-chat-id="chat_1700000060000"] .sidebar-chat-delete';
    await host.waitFor(() => host.executeScript(`return document.querySelector('${row}') !== null`), {
      message: "the list did not go back to its top",
    });
    await host.click(await host.find(row));
    await host.click(await host.find(".sidebar-new-chat"));
    await host.waitFor(async () => (await host.executeScript(`return document.querySelector(".sidebar-chat-title")?.textContent`)) === "New conversation", {
      message: "the new chat did not appear",
    });
    // Each change is written at once: the database holds both soon after.
    const keys = await host.waitFor(
      async () => {
        const stored = await readChatDatabase(host, "chats");
        return stored?.length === CHATS && !stored.includes("chat_1700000060000") ? stored : null;
      },
      { timeout: 30000, message: "the deleted and the new chat were not stored" },
    );
    const seededKey = (k) => Number(k.slice(5)) - 1700000000000 < CHATS * 60000;
    assert.equal(keys.filter((k) => !seededKey(k)).length, 1);
    assert.equal(
      await host.executeScript(`return document.querySelector(".storage-notice")?.textContent ?? null;`),
      null,
    );
  });
});
