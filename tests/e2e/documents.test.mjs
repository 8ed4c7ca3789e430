// Answers from the user's documents in the real window: a folder added
// through the host command is indexed by the real engine's `orvane index`
// (started detached by the host, like any engine command), a question asked
// with "Use my documents" on goes to the engine stand-in with the excerpts
// before it, and the answer shows its sources with the file and page; with
// the switch off, no excerpt is sent.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, writeFileSync } from "node:fs";
import { once } from "node:events";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { launchHost, removeScratch } from "./harness.mjs";
import { pdfOfPages } from "../engine/pdf.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const ENGINE = "http://127.0.0.1:8080";
const realEngine = process.env.ORVANE_BIN ?? join(repo, "build/debug/engine/orvane");

async function assertPortFree(port) {
  const probe = createServer();
  await new Promise((ok, fail) => {
    probe.once("error", (err) => fail(new Error(`port ${port} is in use; this test needs it free (${err.message})`)));
    probe.listen(port, "127.0.0.1", ok);
  });
  await new Promise((ok) => probe.close(ok));
}

const chatRequests = async () =>
  (await (await fetch(`${ENGINE}/__control/requests`)).json())
    .filter((r) => r.method === "POST" && r.path === "/v1/chat/completions")
    .map((r) => JSON.parse(r.body));

const read = (host) =>
  host.executeScript(`
    const q = (s) => document.querySelector(s);
    const answers = [...document.querySelectorAll(".bubble-answer")];
    const last = answers.at(-1);
    return {
      engine: Boolean(q(".header-engine-active")),
      streaming: Boolean(q(".streaming-row")),
      answers: answers.length,
      answer: last?.querySelector(".markdown")?.textContent ?? null,
      sources: [...([...document.querySelectorAll(".message-row-assistant")].at(-1)?.querySelectorAll(".source-button") ?? [])]
        .map((b) => [b.querySelector(".source-name").textContent, b.querySelector(".source-section").textContent]),
      switchOn: q(".composer-documents")?.getAttribute("aria-checked") ?? null,
    };`);

describe("documents in the real window", { timeout: 240000 }, () => {
  let root;
  let host;
  let docs;

  before(async () => {
    await assertPortFree(8080);
    root = mkdtempSync(join(tmpdir(), "orvane-e2e-documents-"));
    const bin = join(root, "work", "orvane-cli", "bin");
    mkdirSync(bin, { recursive: true });
    // The stand-in answers chats; indexing is the real engine's.
    writeFileSync(
      join(bin, "orvane"),
      `#!/bin/sh\nif [ "$1" = index ]; then exec "${realEngine}" "$@"; fi\nexec "${join(repo, "tools", "engine-standin", "orvane")}" "$@"\n`,
    );
    chmodSync(join(bin, "orvane"), 0o755);
    docs = join(root, "docs");
    mkdirSync(docs);
    writeFileSync(join(docs, "notes.txt"), "Shopping list: apples, pears and a new kettle.\n");
    writeFileSync(
      join(docs, "paper.pdf"),
      pdfOfPages([["On the history of coastal lighthouses"], ["Fog signals and their keepers"], ["The quasar lamp of Pharos point"]]),
    );
    const script = join(root, "standin-script.json");
    writeFileSync(script, JSON.stringify({ chat: { answer: "The lamp is a quasar lamp.", pieceDelayMs: 5 } }));
    host = await launchHost({ root, env: { ORVANE_STANDIN_SCRIPT: script, MESA_SHADER_CACHE_DISABLE: "true" } });
  });

  after(async () => {
    await host?.dispose();
    await fetch(`${ENGINE}/__control/shutdown`, { method: "POST" }).catch(() => {});
    if (!root || process.env.ORVANE_E2E_KEEP) return;
    removeScratch(root);
  });

  it("indexes a folder added through the host command", async () => {
    const missing = await host.invokeResult("add_document_folder", { path: join(root, "nowhere") });
    assert.deepEqual(missing, { ok: false, value: `there is no folder at ${join(root, "nowhere")}` });

    const added = await host.invoke("add_document_folder", { path: docs });
    assert.equal(added.folders.length, 1);
    const done = await host.waitFor(
      async () => {
        const status = await host.invoke("document_status");
        return status.indexing?.state === "done" ? status : null;
      },
      { timeout: 30000, message: "indexing did not finish" },
    );
    assert.equal(done.folders[0].files, 2);
    assert.equal(done.full_text_only, true);

    // The Documents page, from the sidebar, counts them.
    await host.click(await host.find(".sidebar-documents"));
    const shown = await host.waitFor(
      () =>
        host.executeScript(`
          const q = (s) => document.querySelector(s)?.textContent ?? null;
          const count = q(".documents-folder-count");
          return count && { count, progress: q("[data-testid=documents-progress]"), notice: q(".documents-embedder p") };`),
      { message: "the Documents page did not show the folder" },
    );
    assert.equal(shown.count, "2 files");
    assert.equal(shown.progress, "Indexed: 2 files, 4 pages, 4 passages");
    assert.match(shown.notice, /^Documents work by full text alone until an embedding model is installed/);
    await host.screenshot("documents-page");
    await host.click(await host.find(".documents-header .documents-dark-button"));
  });

  it("asks with the documents, shows the sources, and sends no new excerpt with the switch off", async () => {
    await host.waitFor(async () => (await read(host)).engine, { timeout: 45000, message: "the engine never came up" });
    const toggle = await host.find(".composer-documents");
    await host.click(toggle);
    await host.waitFor(async () => (await read(host)).switchOn === "true", { message: "the switch did not turn on" });

    const box = await host.find("textarea");
    await host.click(box);
    await host.sendKeys(box, "Which quasar lamp stands at Pharos?\uE007");
    const answered = await host.waitFor(
      async () => {
        const s = await read(host);
        return !s.streaming && s.answer?.includes("quasar lamp") ? s : null;
      },
      { timeout: 30000, message: "the answer did not finish" },
    );
    assert.deepEqual(answered.sources[0], ["paper.pdf", "(page 3)"]);
    const [withDocs] = await chatRequests();
    // The excerpts go with the question, so the request's opening stays as it was.
    assert.ok(withDocs.messages.every((m) => m.role !== "system"), JSON.stringify(withDocs.messages));
    const asked = withDocs.messages.at(-1);
    assert.equal(asked.role, "user");
    assert.match(asked.content, /^The following are excerpts from the user's own files/);
    assert.match(asked.content, /paper\.pdf, page 3:\nThe quasar lamp of Pharos point/);
    assert.match(asked.content, /\n\nQuestion: Which quasar lamp stands at Pharos\?$/);
    await host.screenshot("documents-sources");

    await host.click(await host.find(".composer-documents"));
    await host.waitFor(async () => (await read(host)).switchOn === "false", { message: "the switch did not turn off" });
    await host.sendKeys(await host.find("textarea"), "And the kettle?\uE007");
    await host.waitFor(
      async () => {
        const s = await read(host);
        return !s.streaming && s.answers === 2 ? s : null;
      },
      { timeout: 30000, message: "the second answer did not finish" },
    );
    const requests = await chatRequests();
    assert.equal(requests.length, 2);
    // The first question goes again exactly as it went; the new one alone.
    assert.deepEqual(requests[1].messages.slice(0, withDocs.messages.length), withDocs.messages);
    assert.deepEqual(requests[1].messages.at(-1), { role: "user", content: "And the kettle?" });
    assert.equal(requests[1].messages.filter((m) => m.content.includes("Pharos point")).length, 1);
    assert.deepEqual((await read(host)).sources, []);
  });
});

// An indexing run holds the index's write lock while it stores a file; the
// window opening the index for the first time meanwhile must read it, not
// wait for the run and then say there are no documents.
// A scratch folder whose home holds an index of one small folder, made by
// the real engine.
function indexedScratch(name) {
  const root = mkdtempSync(join(tmpdir(), `orvane-e2e-documents-${name}-`));
  const home = join(root, "home");
  const docs = join(root, "docs");
  mkdirSync(docs, { recursive: true });
  writeFileSync(join(docs, "notes.txt"), "Shopping list: apples, pears and a new kettle.\n");
  const indexed = spawnSync(realEngine, ["index", "--add", docs], { env: { ...process.env, HOME: home }, encoding: "utf8" });
  assert.equal(indexed.status, 0, indexed.stderr);
  return { root, home };
}

describe("documents while an indexing run writes", { timeout: 120000 }, () => {
  let root;
  let host;
  let writer;

  before(async () => {
    let home;
    ({ root, home } = indexedScratch("busy"));
    // A writer that holds the lock with a change not yet committed, as a run
    // does while it stores a file, until its input closes.
    writer = spawn("python3", [
      "-c",
      "import sqlite3, sys\n" +
        "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n" +
        "db.execute('BEGIN IMMEDIATE')\n" +
        "db.execute(\"UPDATE files SET name = name\")\n" +
        "print('holding', flush=True)\n" +
        "sys.stdin.read()\n",
      join(home, ".orvane", "documents", "index.sqlite3"),
    ]);
    const [line] = await once(writer.stdout, "data");
    assert.equal(String(line).trim(), "holding");
    host = await launchHost({ root, env: { MESA_SHADER_CACHE_DISABLE: "true" } });
  });

  after(async () => {
    writer?.stdin.end();
    await host?.dispose();
    if (!root || process.env.ORVANE_E2E_KEEP) return;
    removeScratch(root);
  });

  it("shows the folders and finds a passage while the lock is held", async () => {
    await host.click(await host.find(".sidebar-documents"));
    const shown = await host.waitFor(
      () =>
        host.executeScript(`
          const q = (s) => document.querySelector(s)?.textContent ?? null;
          const count = q(".documents-folder-count");
          const note = q(".documents-note");
          return count || note ? { count, note } : null;`),
      { message: "the Documents page said nothing" },
    );
    assert.deepEqual(shown, { count: "1 file", note: null });
    const hits = await host.invoke("search_documents", { query: "kettle" });
    assert.deepEqual(hits.map((h) => h.file), ["notes.txt"]);
  });
});

// A damaged index is said on the page, with "Rebuild index": the engine moves
// the damaged file aside and indexes the folders it still names again.
describe("a damaged document index", { timeout: 120000 }, () => {
  let root;
  let host;
  let home;

  before(async () => {
    ({ root, home } = indexedScratch("damaged"));
    const bin = join(root, "work", "orvane-cli", "bin");
    mkdirSync(bin, { recursive: true });
    // Only indexing is wanted of the engine here.
    writeFileSync(join(bin, "orvane"), `#!/bin/sh\nif [ "$1" = index ]; then exec "${realEngine}" "$@"; fi\nexit 1\n`);
    chmodSync(join(bin, "orvane"), 0o755);
    // Overwrites the files table's first page: the folders stay readable.
    const damaged = spawnSync(
      "python3",
      [
        "-c",
        "import sqlite3, sys\n" +
          "db = sqlite3.connect(sys.argv[1])\n" +
          "page = db.execute(\"SELECT rootpage FROM sqlite_master WHERE name = 'files'\").fetchone()[0]\n" +
          "size = db.execute('PRAGMA page_size').fetchone()[0]\n" +
          "db.close()\n" +
          "with open(sys.argv[1], 'r+b') as f:\n" +
          "    f.seek((page - 1) * size)\n" +
          "    f.write(bytes([0x0d, 0xff]) + b'damaged' * (size // 8))\n",
        join(home, ".orvane", "documents", "index.sqlite3"),
      ],
      { encoding: "utf8" },
    );
    assert.equal(damaged.status, 0, damaged.stderr);
    host = await launchHost({ root, env: { MESA_SHADER_CACHE_DISABLE: "true" } });
  });

  after(async () => {
    await host?.dispose();
    if (!root || process.env.ORVANE_E2E_KEEP) return;
    removeScratch(root);
  });

  it("says so, and Rebuild index keeps the damaged file and reads the folders again", async () => {
    await host.click(await host.find(".sidebar-documents"));
    const said = await host.waitFor(
      () => host.executeScript(`return document.querySelector(".documents-damaged")?.textContent ?? null;`),
      { message: "the Documents page did not say the index is damaged" },
    );
    assert.match(said, /The document index is damaged and cannot be read/);
    await host.screenshot("documents-damaged");
    await host.click(await host.find(".documents-damaged button"));
    const rebuilt = await host.waitFor(
      () =>
        host.executeScript(`
          const q = (s) => document.querySelector(s)?.textContent ?? null;
          const progress = q("[data-testid=documents-progress]");
          return progress?.startsWith("Indexed") && !q(".documents-damaged")
            ? { count: q(".documents-folder-count"), progress }
            : null;`),
      { timeout: 30000, message: "the index was not rebuilt" },
    );
    assert.deepEqual(rebuilt, { count: "1 file", progress: "Indexed: 1 file, 1 page, 1 passage" });
    const kept = readdirSync(join(home, ".orvane", "documents")).filter((name) => /^index\.damaged-.*\.sqlite3$/.test(name));
    assert.equal(kept.length, 1, kept.join(", "));
    assert.match(kept[0], /^index\.damaged-\d{8}-\d{6}\.sqlite3$/);
    const hits = await host.invoke("search_documents", { query: "kettle" });
    assert.deepEqual(hits.map((h) => h.file), ["notes.txt"]);
  });
});
