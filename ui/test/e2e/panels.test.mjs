// The models page and the settings panel in a plain browser: the built
// bundle in Chromium, with no host bridge, so every fallback is on show.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launchBrowser } from "./browser.mjs";
import { serveStatic } from "./static-server.mjs";

describe("panels without the host", () => {
  let server;
  let browser;
  let page;
  const outside = [];

  before(async () => {
    server = await serveStatic();
    browser = await launchBrowser();
    // Nothing leaves the machine: outside addresses are noted and refused.
    await browser.context.route(
      (url) => url.hostname !== "127.0.0.1" && url.hostname !== "localhost",
      (route) => {
        outside.push(route.request().url());
        return route.abort();
      },
    );
    page = await browser.context.newPage();
    await page.goto(`${server.url}/`);
    await page.locator("header").getByTitle("Settings").click();
  });

  after(async () => {
    await browser?.close();
    await server?.close();
  });

  it("shows the settings' defaults and opens outside links in a new window", async () => {
    await page.locator(".settings-row-label", { hasText: "Inference settings" }).click();
    assert.equal(await page.getByLabel("CPU Threads").getAttribute("max"), "16");
    assert.equal(await page.getByTestId("threads-value").textContent(), "Auto");
    assert.equal(await page.getByTestId("settings-folder").textContent(), "~/.orvane/models");
    assert.equal(
      await page.getByTestId("workers-fallback").textContent(),
      "Other computers are listed by the Orvane desktop app.",
    );
    assert.equal(await page.getByLabel("Worker address").count(), 0);
    await page.getByRole("button", { name: "Back" }).click();

    const opened = browser.context.waitForEvent("page");
    await page.locator(".settings-row-label", { hasText: "Terms" }).click();
    const popup = await opened;
    for (let i = 0; i < 100 && !outside.includes("https://belvora.com/terms"); i++) await popup.waitForTimeout(50);
    assert.ok(outside.includes("https://belvora.com/terms"), outside.join(", "));
    await popup.close();

    await page.locator(".settings-row-label", { hasText: "Local models" }).click();
    await page.locator(".models-scroll").waitFor();
    assert.equal(await page.locator(".settings-card").count(), 0);
  });

  // Goes on from the models page that the test above left open.
  it("shows the catalog with the default model installed and runs a pull on its own", async () => {
    assert.equal(await page.locator("article.models-card").count(), 12);
    const installed = page.locator("article.models-card", { has: page.locator(".models-badge", { hasText: /^Installed$/ }) });
    assert.deepEqual(await installed.locator("h3").allTextContents(), ["Gemma 2 2B Instruct"]);
    assert.equal(await page.getByTestId("models-folder").textContent(), "~/.orvane/models");

    const card = page.locator('article[data-model-id="mistral-7b"]');
    await card.getByRole("button", { name: "CLI Pull" }).click();
    assert.equal(await card.locator(".models-status").textContent(), "Pull command sent.");
    assert.equal(await card.getByRole("button", { name: "Pulling..." }).isDisabled(), true);
    await card.getByRole("button", { name: "CLI Pull" }).waitFor({ timeout: 9000 });
    assert.equal(await card.locator(".models-status").textContent(), "Pull command sent.");
  });
});
