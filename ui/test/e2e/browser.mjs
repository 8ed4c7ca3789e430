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
