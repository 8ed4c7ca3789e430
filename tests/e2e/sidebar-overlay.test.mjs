// The memory gauge and the spotlight overlay in the real window: the gauge
// reads the host's own memory figures, and Alt+Space reaches the page as a
// real key press.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launchHost } from "./harness.mjs";

const ALT = "\uE00A";

function altSpace(host) {
  return host.cmd("POST", "/actions", {
    actions: [
      {
        type: "key",
        id: "keyboard",
        actions: [
          { type: "keyDown", value: ALT },
          { type: "keyDown", value: " " },
          { type: "keyUp", value: " " },
          { type: "keyUp", value: ALT },
        ],
      },
    ],
  });
}

const script = (host, body) => host.executeScript(body);

describe("memory gauge and spotlight overlay in the window", () => {
  let host;

  before(async () => {
    host = await launchHost();
  });

  after(async () => {
    await host?.dispose();
  });

  it("the gauge shows the host's figures, not its starting ones, within a few seconds", async () => {
    const ram = await host.invoke("get_system_ram");
    const shown = await host.waitFor(
      async () => {
        const text = await script(host, "return document.querySelector('header .memory-gauge-value')?.textContent ?? null");
        return text && text !== "3.2 / 8 GB" ? text : null;
      },
      { timeout: 6000, message: "the gauge kept its starting figures" },
    );
    const figures = /^(\d+(?:\.\d)?) \/ (\d+(?:\.\d)?) GB$/.exec(shown);
    assert.ok(figures, `unexpected gauge text ${JSON.stringify(shown)}`);
    assert.equal(Number(figures[2]), Number(ram.total_ram_gb.toFixed(1)));
    // Used memory moves between the two readings; it stays near the host's figure.
    assert.ok(Math.abs(Number(figures[1]) - ram.used_ram_gb) < 1, `${figures[1]} vs ${ram.used_ram_gb}`);
  });

  it("Alt+Space opens the overlay with the focus in its input, and again closes it", async () => {
    assert.equal(await script(host, "return document.querySelector('.spotlight') === null"), true);
    await altSpace(host);
    await host.waitFor(
      () => script(host, "return document.activeElement?.classList.contains('spotlight-input') === true"),
      { timeout: 5000, message: "the overlay's input did not take the focus" },
    );
    assert.equal(
      await script(host, "return document.activeElement.getAttribute('placeholder')"),
      "Orvane Spotlight: Ask anything instantly...",
    );
    await host.screenshot("spotlight-overlay");
    await altSpace(host);
    await host.waitFor(() => script(host, "return document.querySelector('.spotlight') === null"), {
      timeout: 5000,
      message: "a second Alt+Space did not close the overlay",
    });
  });
});
