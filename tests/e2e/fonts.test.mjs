// The document is served with its font stacks cut down to the families the
// machine has: in the real window, under a font configuration that makes some
// of the stacks' names stand for installed fonts, text set in each cut stack
// must come out exactly as in the stack the style sheet declares.

import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launchHost } from "./harness.mjs";

// "Segoe UI" is a strong alias of an installed serif face, Menlo a weak one
// put before the name (the web engine takes both), Consolas a default (which
// it passes over); the other names of the stacks are nowhere.
const FONTS_CONF = `<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <alias binding="same"><family>Segoe UI</family><accept><family>DejaVu Serif</family></accept></alias>
  <alias><family>Menlo</family><prefer><family>DejaVu Serif</family></prefer></alias>
  <alias><family>Consolas</family><default><family>DejaVu Serif</family></default></alias>
</fontconfig>
`;

describe("font stacks", { timeout: 120000 }, () => {
  let host;
  let dir;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), "orvane-fonts-"));
    writeFileSync(join(dir, "fonts.conf"), FONTS_CONF);
    host = await launchHost({ env: { FONTCONFIG_FILE: join(dir, "fonts.conf") } });
    await host.waitFor(() => host.executeScript("return !!document.querySelector('.composer-input')"));
  });

  after(async () => {
    await host?.dispose();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it("draws every stack the document is served with as the declared stack draws", async () => {
    const { stacks, widths } = await host.executeScript(`
      const declared = {};
      for (const sheet of document.styleSheets) {
        if (sheet.ownerNode?.tagName !== "LINK") continue;
        for (const rule of sheet.cssRules) {
          if (rule.selectorText !== ":root") continue;
          for (const name of rule.style) if (name.startsWith("--font-")) declared[name] = rule.style.getPropertyValue(name).trim();
        }
      }
      const served = getComputedStyle(document.documentElement);
      const stacks = Object.entries(declared).map(([name, value]) => [name, value, served.getPropertyValue(name).trim()]);
      const probe = document.createElement("span");
      probe.style.cssText = "position:absolute;white-space:pre;visibility:hidden";
      probe.textContent = "Hamburgefonstiv 0123456789 WMil. {x => y}";
      document.body.append(probe);
      const width = (font) => ((probe.style.font = font), probe.getBoundingClientRect().width);
      const widths = stacks.flatMap(([name, value, cut]) =>
        ["16px", "bold 13px", "italic 14px"].map((face) => [name, face, width(face + " " + value), width(face + " " + cut)]));
      widths.push(["alias", "16px", width('16px "Segoe UI", monospace'), width("16px monospace")]);
      probe.remove();
      return { stacks, widths };
    `);

    const byName = Object.fromEntries(stacks.map(([name, , cut]) => [name, cut]));
    assert.ok(stacks.length >= 2, JSON.stringify(stacks));
    // The configuration is in force: the alias draws another face than the generic.
    const alias = widths.pop();
    assert.notEqual(alias[2], alias[3], "the test's font configuration took no effect");

    // Cut where a name stands for nothing, kept where it stands for a font.
    assert.match(byName["--font-sans"], /^"Segoe UI",\s*sans-serif/);
    assert.doesNotMatch(byName["--font-sans"], /apple-system|Roboto/);
    assert.match(byName["--font-code"], /Menlo/);
    assert.doesNotMatch(byName["--font-code"], /JetBrains|Consolas/);

    for (const [name, face, declared, cut] of widths) {
      assert.equal(cut, declared, `${name} at ${face}: ${JSON.stringify(byName[name])}`);
    }
  });
});
