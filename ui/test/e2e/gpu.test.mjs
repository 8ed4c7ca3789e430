// The GPU as the page shows and chooses it, in Debian's Chromium: the built
// bundle with a host bridge of the test's own that lists one GPU (the host's
// other commands answer as an older host would, "not found"), and the engine
// stand-in started on 127.0.0.1:8080 once the page has asked for it.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { start } from "../../../tools/engine-standin/server.mjs";
import { launchBrowser } from "./browser.mjs";
import { serveStatic } from "./static-server.mjs";

const GIB = 1024 ** 3;
const GPU = { name: "Radeon RX 7600 (RADV NAVI33)", total_bytes: 8 * GIB, free_bytes: 6.75 * GIB };

describe("the GPU in the page", () => {
  let site;
  let browser;
  let engine;

  before(async () => {
    site = await serveStatic();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await engine?.close();
    await site?.close();
  });

  // A page whose host gives the computer 16 GiB, 4 of them free, lists one
  // GPU and notes every start of the engine it is asked for; `settings` are
  // the stored inference settings.
  async function openPage(settings) {
    const page = await browser.context.newPage();
    await page.addInitScript(
      ({ gpu, settings }) => {
        if (settings) localStorage.setItem("orvane-chat-settings", JSON.stringify(settings));
        window.__starts = [];
        const answers = {
          get_system_ram: () => ({
            used_ram_mb: 12288,
            total_ram_mb: 16384,
            used_ram_gb: 12,
            total_ram_gb: 16,
            ram_percentage: 75,
            cpu_count: 8,
          }),
          get_gpus: () => ({ gpus: [gpu] }),
          spawn_orvane_server: (args) => {
            window.__starts.push(args);
            return `Orvane server started for model ${args.model}`;
          },
        };
        window.__ORVANE_INTERNALS__ = {
          invoke: async (cmd, args) => {
            const answer = answers[cmd];
            if (!answer) throw `Command ${cmd} not found`;
            return answer(args ?? {});
          },
        };
      },
      { gpu: GPU, settings },
    );
    await page.goto(`${site.url}/`);
    return page;
  }

  it("shows the GPU's memory beside the computer's and where each model will run, as the settings choose", async () => {
    const page = await openPage();
    const gauge = page.locator(".memory-gauge-gpu");
    await gauge.waitFor();
    assert.equal(await gauge.getAttribute("title"), GPU.name);
    assert.equal(await gauge.locator(".memory-gauge-value").textContent(), "1.3 / 8 GB");
    assert.equal(await page.locator(".memory-gauge > .memory-gauge-value").textContent(), "12 / 16 GB");

    const place = (id) => page.locator(`article[data-model-id="${id}"] .models-badge-place`).textContent();
    await page.locator("button.sidebar-manage", { hasText: "Manage Models" }).click();
    await page.locator('article[data-model-id="qwen-2.5-7b"]').waitFor();
    // 6.75 GiB free less the engine's margin: the 7B models whole, Gemma 9B in part.
    assert.equal(await place("qwen-2.5-7b"), "On the GPU");
    assert.equal(await place("llama-3.1-8b"), "On the GPU");
    assert.equal(await place("gemma-2-9b"), "Partly on the GPU");
    await page.close();
  });

  it("starts the engine with the processor, GPU layers and context memory chosen, and says they wait for the next start", async () => {
    const page = await openPage({ device: GPU.name, gpuLayers: 20, contextMemory: "compact" });
    // No engine answers yet: the page asks the host to start one, with the settings.
    await page.waitForFunction(() => window.__starts.length > 0);
    const [first] = await page.evaluate(() => window.__starts);
    assert.deepEqual(first, { model: "gemma-2b", context_memory: "compact", device: GPU.name, gpu_layers: 20 });
    engine = await start({ port: 8080, model: "gemma-2b" });

    await page.locator("header").getByTitle("Settings").click();
    await page.locator(".settings-row-label", { hasText: "Inference settings" }).click();
    const processor = page.getByRole("group", { name: "Processor" });
    assert.deepEqual(await processor.getByRole("button").allTextContents(), ["Auto", GPU.name, "Processor only"]);
    assert.equal(await processor.getByRole("button", { name: GPU.name }).getAttribute("aria-pressed"), "true");
    assert.equal(await page.getByTestId("gpu-layers-value").textContent(), "20 layers");
    const note = page.getByText("The engine takes the context window, threads, context memory and processor when it next starts.");
    assert.equal(await note.count(), 0);
    await processor.getByRole("button", { name: "Processor only" }).click();
    await note.waitFor();
    await processor.getByRole("button", { name: GPU.name }).click();
    await note.waitFor({ state: "detached" });
    await page.close();
  });
});
