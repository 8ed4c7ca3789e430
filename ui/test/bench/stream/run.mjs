// The stream benchmark, in Debian's Chromium, in three parts:
//
// throughput  one 2,000-piece answer streamed as fast as the page reads it,
//             with 1 million and 4.5 million characters of other chats,
//             drawn and saved the way the interface does it and, in the same
//             run, the plain way (whole answer parsed and drawn per piece,
//             everything saved per piece). Main-thread time comes from a
//             Chromium trace: the busy time between one piece's arrival and
//             the next is that piece's cost.
// paced       the same answer with its pieces 4 ms apart, as an engine sends
//             them, with 0, 4.5 million and 50 million characters of other
//             chats, kept in the chat database against the old way (the whole
//             list as one local-storage value, rewritten on every save): the
//             intervals between the frames the page draws while it streams.
// startup     how long after navigation the stored chats are in the sidebar,
//             with 4.5 million and 50 million characters in the database,
//             against a start with an empty one.
//
// Usage: bench/stream [--only throughput|paced|startup] [--piece-delay-ms N]
import path from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import preact from "@preact/preset-vite";
import { start } from "../../../../tools/engine-standin/server.mjs";
import { serveStatic } from "../../e2e/static-server.mjs";
import { launchBrowser } from "../../e2e/browser.mjs";
import { benchAnswer, END_WORD } from "./answer.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../../../..");
const outDir = path.join(repo, "build", "bench-stream");

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};
// 0: the stand-in writes as fast as the page reads, so pieces per second is
// the page's own limit.
const pieceDelayMs = option("--piece-delay-ms", 0);
const only = args.includes("--only") ? args[args.indexOf("--only") + 1] : null;
const PACED_DELAY_MS = 4;
const PACED_SIZES = [0, 4_500_000, 50_000_000];
const STORES = ["old", "new"];
const PIECES = 2000;
const SIZES = [1_000_000, 4_500_000];
const MODES = ["incremental", "baseline"];
// Saving 4.5 million characters on every piece outruns Chromium's storage
// backend: the queued writes grow the renderer by about 9 MB per piece until
// it crashes (measured: over 11 GB within two minutes). The baseline
// therefore streams only the first pieces of the answer at that size, which
// favours it: earlier pieces extend a shorter answer.
const BASELINE_PIECES = { 4_500_000: 150 };

// The plain way draws as if there were no cache of typeset formulas; the
// interface's typesetter exports none, so this build gives it a way to empty
// its cache, for baseline.tsx alone.
const typesetCacheHook = {
  name: "typeset-cache-hook",
  transform(code, id) {
    if (!id.endsWith("/core/markdown/typeset.ts")) return null;
    return `${code}\nexport function clearTypesetCache() { cache.clear(); }\n`;
  },
};

async function buildPage() {
  await build({
    root: here,
    publicDir: path.join(repo, "ui", "assets", "public"),
    configFile: false,
    logLevel: "warn",
    plugins: [preact(), typesetCacheHook],
    build: { outDir, emptyOutDir: true, assetsInlineLimit: 0, chunkSizeWarningLimit: 4096 },
  });
}

async function readTrace(cdp, stream) {
  let text = "";
  for (;;) {
    const chunk = await cdp.send("IO.read", { handle: stream, size: 1 << 20 });
    text += chunk.base64Encoded ? Buffer.from(chunk.data, "base64").toString() : chunk.data;
    if (chunk.eof) break;
  }
  await cdp.send("IO.close", { handle: stream });
  const parsed = JSON.parse(text);
  return Array.isArray(parsed) ? parsed : parsed.traceEvents;
}

// Busy time of the main thread inside [from, to), from its top-level tasks.
function busyBetween(tasks, from, to, startAt) {
  let busy = 0;
  for (let i = startAt; i < tasks.length; i++) {
    const t = tasks[i];
    if (t.start >= to) break;
    const a = Math.max(t.start, from);
    const b = Math.min(t.end, to);
    if (b > a) busy += b - a;
  }
  return busy;
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

function figures(events, count) {
  const marks = events.filter((e) => e.cat?.includes("blink.user_timing") && (e.name === "piece" || e.name === "rendered"));
  const pieceMarks = marks.filter((e) => e.name === "piece");
  if (pieceMarks.length !== count) throw new Error(`trace holds ${pieceMarks.length} piece marks, not ${count}`);
  const { pid, tid } = pieceMarks[0];
  const arrivals = pieceMarks.map((e) => e.ts / 1000).sort((a, b) => a - b);
  const rendered = Math.max(...marks.filter((e) => e.name === "rendered").map((e) => e.ts / 1000));
  const tasks = events
    // Tasks, and the microtask checkpoints that run after them (where fetch
    // stream reads resolve), are both top-level work of the thread.
    .filter((e) => e.pid === pid && e.tid === tid && e.ph === "X" && e.cat?.includes("toplevel"))
    .map((e) => ({ start: e.ts / 1000, end: (e.ts + (e.dur ?? 0)) / 1000 }))
    .sort((a, b) => a.start - b.start);
  // Busy time is the union of those spans: nested events count once.
  const top = [];
  for (const t of tasks) {
    const last = top[top.length - 1];
    if (last && t.start < last.end) last.end = Math.max(last.end, t.end);
    else top.push({ ...t });
  }
  const perPiece = [];
  let cursor = 0;
  for (let i = 0; i < arrivals.length; i++) {
    const from = arrivals[i];
    const to = i + 1 < arrivals.length ? arrivals[i + 1] : rendered;
    while (cursor < top.length && top[cursor].end <= from) cursor++;
    perPiece.push(busyBetween(top, from, to, cursor));
  }
  const sorted = [...perPiece].sort((a, b) => a - b);
  const elapsed = rendered - arrivals[0];
  // Mean per piece over each quarter of the answer: flat when the cost does
  // not grow with the answer.
  const quarters = [0, 1, 2, 3].map((q) => {
    const part = perPiece.slice(Math.floor((q * count) / 4), Math.floor(((q + 1) * count) / 4));
    return part.reduce((a, b) => a + b, 0) / part.length;
  });
  return {
    quarters,
    piecesPerSecond: count / (elapsed / 1000),
    median: percentile(sorted, 50),
    p95: percentile(sorted, 95),
    busy: perPiece.reduce((a, b) => a + b, 0),
    elapsed,
  };
}

async function runOnce(siteUrl, engine, mode, other, pieces) {
  engine.setScript({ chat: { pieces, pieceDelayMs } });
  const answerText = pieces.join("");
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    page.on("pageerror", (e) => console.error(`page error (${mode}):`, e.message));
    // The plain way also keeps the whole list in one local-storage value.
    const store = mode === "baseline" ? "old" : "new";
    await page.goto(`${siteUrl}/index.html?mode=${mode}&store=${store}&other=${other}`);
    await page.waitForFunction(() => window.bench?.online(), null, { timeout: 60_000 });
    const stored = await page.evaluate(() => window.bench.probe.storedChars);
    process.stderr.write(`  ${mode}, ${other} characters of other chats: streaming...\n`);
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send("Tracing.start", {
      traceConfig: { includedCategories: ["toplevel", "blink.user_timing"], recordMode: "recordAsMuchAsPossible" },
      transferMode: "ReturnAsStream",
    });
    const stored_answer = await page.evaluate(async (end) => {
      window.bench.send("Explain streaming, with code and math.");
      return window.bench.finished(end);
    }, END_WORD);
    const done = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
    await cdp.send("Tracing.end");
    const { stream } = await done;
    const events = await readTrace(cdp, stream);
    const probe = await page.evaluate(() => window.bench.probe);
    if (probe.error) throw new Error(`answer failed: ${probe.error}`);
    if (stored_answer !== answerText) throw new Error(`${mode}: the stored answer differs from what was streamed`);
    return { ...figures(events, pieces.length), stored, count: pieces.length };
  } finally {
    await browser.close();
  }
}

const fmt = (n, digits = 2) => (Number.isFinite(n) ? n.toFixed(digits) : "-");

const intervalFigures = (frames) => {
  const intervals = [];
  for (let i = 1; i < frames.length; i++) intervals.push(frames[i] - frames[i - 1]);
  const sorted = [...intervals].sort((a, b) => a - b);
  return {
    frames: intervals.length,
    p95: percentile(sorted, 95),
    longest: sorted[sorted.length - 1] ?? NaN,
    over33: intervals.filter((d) => d > 33).length / Math.max(1, intervals.length),
  };
};

async function runPaced(siteUrl, engine, store, other, pieces) {
  engine.setScript({ chat: { pieces, pieceDelayMs: PACED_DELAY_MS } });
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    page.on("pageerror", (e) => console.error(`page error (${store}):`, e.message));
    await page.goto(`${siteUrl}/index.html?mode=incremental&store=${store}&other=${other}`);
    await page.waitForFunction(() => window.bench && (window.bench.failed || window.bench.online()), null, {
      timeout: 180_000,
    });
    const failed = await page.evaluate(() => window.bench.probe.error);
    if (failed) throw new Error(`page failed: ${failed}`);
    process.stderr.write(`  paced, ${store} store, ${other} characters of other chats: streaming...\n`);
    const storedAnswer = await page.evaluate(async (end) => {
      window.bench.probe.saves.length = 0;
      window.bench.send("Explain streaming, with code and math.");
      return window.bench.finished(end);
    }, END_WORD);
    const probe = await page.evaluate(() => window.bench.probe);
    if (probe.error) throw new Error(`answer failed: ${probe.error}`);
    return {
      ...intervalFigures(probe.frames),
      longestSave: Math.max(0, ...probe.saves),
      saves: probe.saves.length,
      failures: probe.saveFailures,
      stored: storedAnswer === pieces.join(""),
      storedChars: probe.storedChars,
    };
  } finally {
    await browser.close();
  }
}

// One browser (one profile) per size, each seeded once; then the starts,
// interleaved round by round, so that load from elsewhere on the machine
// touches every size alike.
async function runStartups(siteUrl, sizes, rounds) {
  const browsers = [];
  try {
    const seeded = [];
    for (const other of sizes) {
      const browser = await launchBrowser();
      browsers.push(browser);
      const page = await browser.context.newPage();
      await page.goto(`${siteUrl}/index.html?seed=1&other=${other}`);
      await page.waitForFunction(() => window.bench && (window.bench.seeded || window.bench.failed), null, {
        timeout: 180_000,
      });
      const probe = await page.evaluate(() => window.bench.probe);
      if (probe.error) throw new Error(`seeding failed: ${probe.error}`);
      seeded.push(probe.storedChars);
      await page.close();
    }
    const timings = sizes.map(() => []);
    // The first start reads a database written moments ago; the later ones
    // are what a user's starts are.
    for (let round = 0; round <= rounds; round++) {
      for (let i = 0; i < sizes.length; i++) {
        const start = await browsers[i].context.newPage();
        await start.goto(`${siteUrl}/index.html?startup=1&other=${sizes[i]}`);
        await start.waitForFunction(() => window.bench?.ready(), null, { timeout: 120_000 });
        if (round > 0) timings[i].push(await start.evaluate(() => window.bench.probe));
        await start.close();
      }
    }
    return sizes.map((other, i) => ({ other, storedChars: seeded[i], timings: timings[i] }));
  } finally {
    for (const browser of browsers) await browser.close();
  }
}

async function throughput(site, engine, pieces) {
  const answerText = pieces.join("");
  console.log(
    `stream, throughput: ${PIECES} pieces, ${answerText.length} characters of answer, stand-in delay ${pieceDelayMs} ms per piece`,
  );
  console.log(
    "other chats | mode        | pieces | pieces/s | median ms/piece | p95 ms/piece | mean ms/piece | mean by quarter of the answer | stored chars",
  );
  for (const other of SIZES) {
    const result = {};
    for (const mode of MODES) {
      const limit = mode === "baseline" ? BASELINE_PIECES[other] : undefined;
      const streamed = limit ? [...pieces.slice(0, limit - 1), pieces[pieces.length - 1]] : pieces;
      const r = await runOnce(site.url, engine, mode, other, streamed);
      result[mode] = r;
      console.log(
        `${String(other).padStart(11)} | ${mode.padEnd(11)} | ${String(r.count).padStart(6)} | ${fmt(r.piecesPerSecond, 0).padStart(8)} | ${fmt(r.median, 3).padStart(15)} | ${fmt(r.p95, 3).padStart(12)} | ${fmt(r.busy / r.count, 3).padStart(13)} | ${r.quarters.map((q) => fmt(q, 3).padStart(6)).join(" ").padEnd(29)} | ${r.stored}`,
      );
    }
    const a = result.incremental;
    const b = result.baseline;
    console.log(
      `${String(other).padStart(11)} | ratio       |        | ${fmt(a.piecesPerSecond / b.piecesPerSecond, 1).padStart(7)}x | ${fmt(b.median / a.median, 1).padStart(14)}x | ${fmt(b.p95 / a.p95, 1).padStart(11)}x | ${fmt(b.busy / b.count / (a.busy / a.count), 1).padStart(12)}x |`,
    );
  }
  console.log("ratio: pieces/s as incremental over baseline; times as baseline over incremental (higher is better)");
}

async function paced(site, engine, pieces) {
  console.log(
    `\nstream, paced: ${PIECES} pieces ${PACED_DELAY_MS} ms apart; intervals between the frames drawn while the answer streams`,
  );
  console.log(
    "other chats | store | frames | p95 ms | longest ms | frames > 33 ms | saves | longest save ms | failed saves | answer stored",
  );
  const results = {};
  for (const other of PACED_SIZES) {
    for (const store of STORES) {
      const r = await runPaced(site.url, engine, store, other, pieces);
      results[`${store}:${other}`] = r;
      console.log(
        `${String(other).padStart(11)} | ${store.padEnd(5)} | ${String(r.frames).padStart(6)} | ${fmt(r.p95, 1).padStart(6)} | ${fmt(r.longest, 1).padStart(10)} | ${(fmt(r.over33 * 100, 1) + "%").padStart(14)} | ${String(r.saves).padStart(5)} | ${fmt(r.longestSave, 1).padStart(15)} | ${String(r.failures).padStart(12)} | ${r.stored ? "yes" : "no"}`,
      );
    }
  }
  console.log("p95 frame interval against the same store with no other chats (1.00 = no cost from the history):");
  for (const store of STORES) {
    const base = results[`${store}:0`].p95;
    console.log(
      `  ${store.padEnd(5)} ${PACED_SIZES.slice(1)
        .map((other) => `${other}: ${fmt(results[`${store}:${other}`].p95 / base, 2)}x`)
        .join("   ")}`,
    );
  }
  console.log(
    "new against old, p95 frame interval (old over new):   " +
      PACED_SIZES.map((other) => `${other}: ${fmt(results[`old:${other}`].p95 / results[`new:${other}`].p95, 2)}x`).join("   "),
  );
}

async function startup(site) {
  const rounds = 5;
  console.log(
    `\nstart-up with the chat database, ${rounds} starts each, interleaved: ms after navigation until the controller has its first chats, and until they are drawn`,
  );
  console.log("other chats | stored chars | first chats ms, median | shown ms, median | shown over the empty start's first chats, median of rounds");
  const results = await runStartups(site.url, PACED_SIZES, rounds);
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const empty = results.find((r) => r.other === 0).timings;
  for (const { other, storedChars, timings } of results) {
    const first = median(timings.map((t) => t.startedAt));
    const shown = other === 0 ? "-" : fmt(median(timings.map((t) => t.chatsShownAt)), 0);
    const over = other === 0 ? "(reference)" : `${fmt(median(timings.map((t, i) => t.chatsShownAt - empty[i].startedAt)), 0)} ms`;
    console.log(`${String(other).padStart(11)} | ${String(storedChars).padStart(12)} | ${fmt(first, 0).padStart(22)} | ${shown.padStart(16)} | ${over}`);
  }
}

async function main() {
  const pieces = benchAnswer(PIECES);
  await buildPage();
  const engine = await start({ port: 8080 });
  const site = await serveStatic({ root: outDir + path.sep });
  try {
    if (!only || only === "throughput") await throughput(site, engine, pieces);
    if (!only || only === "paced") await paced(site, engine, pieces);
    if (!only || only === "startup") await startup(site);
  } finally {
    await site.close();
    await engine.close();
  }
}

await main();
