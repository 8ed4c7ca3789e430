// Other computers in the real window: the inference page lists the workers
// in the temporary home's workers.json, adds one, checks it against the
// worker stand-in, shows the memory it lends (and the gauge the pool), and
// removes it again, the file keeping the user's other entry as written.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { ELEMENT, launchHost } from "./harness.mjs";
import { start } from "../../tools/worker-standin/worker.mjs";

const GiB = 2 ** 30;

// A loopback port nothing listens on.
const closedPort = () =>
  new Promise((done) => {
    const server = createServer().listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });

describe("other computers in the window", () => {
  let host;
  let worker;
  let file;
  let attic;

  before(async () => {
    worker = await start({ freeBytes: 23.5 * GiB, totalBytes: 32 * GiB });
    host = await launchHost();
    // An entry of the user's own, with a member the interface does not know.
    attic = { address: `127.0.0.1:${await closedPort()}`, name: "Attic", gpu: "none" };
    mkdirSync(join(host.dirs.home, ".orvane"), { recursive: true });
    file = join(host.dirs.home, ".orvane", "workers.json");
    writeFileSync(file, JSON.stringify([attic], null, 2));
  });

  after(async () => {
    await host?.dispose();
    await worker?.close();
  });

  const rows = () =>
    host.executeScript(
      `return [...document.querySelectorAll(".settings-worker")].map((row) =>
         [...row.querySelectorAll(".settings-worker-text > span")].map((s) => s.textContent));`,
    );
  const pooled = () => host.executeScript(`return document.querySelector(".memory-gauge-pooled")?.textContent ?? null;`);
  const stored = () => JSON.parse(readFileSync(file, "utf8"));

  async function waitRows(wanted, message) {
    await host.waitFor(async () => JSON.stringify(await rows()) === JSON.stringify(wanted), {
      timeout: 15000,
      message: `${message}: ${JSON.stringify(await rows())}`,
    });
  }

  async function byText(css, text) {
    const found = await host.waitFor(
      () =>
        host.executeScript(
          `const [css, text] = arguments;
           return [...document.querySelectorAll(css)].find((e) => e.textContent.trim() === text) ?? null;`,
          [css, text],
        ),
      { message: `no ${css} reading "${text}"` },
    );
    return found[ELEMENT];
  }

  it("adds a worker, checks it and sees the memory it lends, then removes it", async () => {
    await host.click(await host.find('button[title="Settings"]'));
    await host.click(await byText(".settings-row-label", "Inference settings"));
    await waitRows([["Attic", attic.address, "Does not answer"]], "the listed worker was not checked on opening");

    await host.sendKeys(await host.find('input[aria-label="Worker address"]'), worker.address);
    await host.sendKeys(await host.find('input[aria-label="Worker name (optional)"]'), "Studio");
    await host.click(await byText(".settings-workers-form button", "Add"));
    await waitRows(
      [
        ["Attic", attic.address, "Does not answer"],
        ["Studio", worker.address, "Not checked yet"],
      ],
      "the worker was not added",
    );
    assert.deepEqual(stored(), [attic, { address: worker.address, name: "Studio" }]);

    await host.click(await byText(".settings-workers button", "Check"));
    await waitRows(
      [
        ["Attic", attic.address, "Does not answer"],
        ["Studio", worker.address, "Answers, lends 23.5 GB"],
      ],
      "the worker's check did not show its memory",
    );
    assert.equal(await pooled(), "+23.5 GB pooled");
    await host.screenshot("settings-other-computers");

    await host.click(await host.find(`button[aria-label="Remove ${worker.address}"]`));
    await waitRows([["Attic", attic.address, "Does not answer"]], "the worker was not removed");
    assert.deepEqual(stored(), [attic]);
    assert.equal(await pooled(), null);
  });

  it("keeps answering the window's other calls while a check waits on a worker that says nothing", async () => {
    // Takes the connection and never answers: the check waits its whole time.
    const silent = createServer(() => {}).listen(0, "127.0.0.1");
    await new Promise((done) => silent.once("listening", done));
    const address = `127.0.0.1:${silent.address().port}`;
    try {
      const order = await host.executeAsync(
        `const [address, done] = arguments;
         const seen = [];
         const note = (what) => { seen.push(what); if (seen.length === 2) done(seen); };
         const host = window.__ORVANE_INTERNALS__;
         host.invoke("check_worker", { address }).then((check) => note("check " + check.state), (e) => note("check failed " + e));
         host.invoke("get_system_ram").then(() => note("memory"), (e) => note("memory failed " + e));`,
        [address],
      );
      assert.equal(order[0], "memory");
      assert.match(order[1], /^check /);
    } finally {
      silent.close();
    }
  });
});
