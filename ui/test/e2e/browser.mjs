// Debian's Chromium, headless, driven by playwright-core; a fresh profile per
// launch so local storage starts empty.
import fs from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.ORVANE_CHROMIUM ?? "/usr/bin/chromium";

export async function launchBrowser() {
  const profile = await fs.mkdtemp(path.join(os.tmpdir(), "orvane-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1100, height: 760 },
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
      "--disable-sync",
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      await fs.rm(profile, { recursive: true, force: true });
    },
  };
}

// The chats the page has stored, in list order, read from its database.
export function storedChats(page) {
  return page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const open = indexedDB.open("orvane");
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const db = open.result;
          if (!db.objectStoreNames.contains("chats")) return resolve([]);
          const request = db.transaction("chats").objectStore("chats").getAll();
          request.onerror = () => reject(request.error);
          request.onsuccess = () => {
            db.close();
            resolve(request.result.sort((a, b) => a.order - b.order).map((r) => r.chat));
          };
        };
      }),
  );
}

// Empties the page's local storage and chat database; reload afterwards.
export function clearStorage(page) {
  return page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        localStorage.clear();
        const request = indexedDB.deleteDatabase("orvane");
        request.onsuccess = () => resolve();
        request.onerror = () => reject(request.error);
      }),
  );
}
