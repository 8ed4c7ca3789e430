// Streaming in the program's own window: frame intervals seen by
// requestAnimationFrame while a paced answer streams, for the interface and,
// in the same window and run, for a bare element that only appends the same
// pieces as text (the least the web view can do). Usage:
//
//   node bench/stream-window.mjs [--rounds N] [--pieces N] [--delay-ms N] [--no-history] [--only prose|code]
//
// Needs the automation build of the host (build/debug/orvane-desktop, or
// ORVANE_E2E_BINARY) and port 8080 free: the engine stand-in serves there.
//
// Each round streams every content (prose; prose with code and formulas) once
// into a bare element and once into the interface, interleaved, so that load
// from elsewhere on the machine touches both alike. The bare element is a
// fixed, scrolling box over the window that fetches the same answer from the
// same engine and appends each piece as text to its last paragraph, following
// the end once per frame. The interface gets its answer the user's way: a new
// chat, the question typed into the composer and Enter. A second window
// repeats it all with about 4.3 million characters of other chats in storage.

import { readFileSync, readdirSync } from "node:fs";
import { readChatDatabase } from "../tests/e2e/chat-database.mjs";
import { launchHost } from "../tests/e2e/harness.mjs";
import { start } from "../tools/engine-standin/server.mjs";
import { CODE, DISPLAY, END_WORD, fine, words } from "../ui/test/bench/stream/answer.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const ROUNDS = Number(option("--rounds", 3));
const PIECES = Number(option("--pieces", 2000));
const DELAY_MS = Number(option("--delay-ms", 4));
const HISTORY_CHARS = 4_300_000;
const histories = args.includes("--no-history") ? [0] : [0, HISTORY_CHARS];
const contents = option("--only") ? [option("--only")] : ["prose", "code"];
// Targets from the issue: the interface's p95 over the bare element's.
const TARGET = { prose: 1.2, code: 1.5 };
const LONGEST_TARGET_MS = 100;
const QUESTION = "Explain how a streamed answer reaches the window.";
const CHATS_KEY = "orvane_desktop_chats_v1";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- the answers ---------------------------------------------------------

const PROSE =
  "When a local model answers a question it streams its text one token at a time, and the window has to keep up " +
  "with every token while the rest of it stays responsive. A paragraph grows word by word, wraps onto new lines and " +
  "pushes the end of the list further down, which the view follows as the answer grows. ";
const INLINE_MATH =
  "Consider the sum $S_n = \\sum_{k=1}^{n} k$ which grows like $n^2/2$, or the ratio $\\frac{a}{b}$ of two sizes. ";
const CODE_TS = [
  "```ts",
  "export function debounce<T extends unknown[]>(fn: (...args: T) => void, ms: number) {",
  "  let timer: ReturnType<typeof setTimeout> | undefined;",
  "  return (...args: T) => {",
  "    clearTimeout(timer);",
  "    timer = setTimeout(() => fn(...args), ms); // last call wins",
  "  };",
  "}",
  "```",
].join("\n");
function answer(kind, count) {
  const pieces = [];
  const prose = words(kind === "code" ? PROSE + INLINE_MATH : PROSE);
  let p = 0;
  const addProse = (n) => {
    for (let i = 0; i < n && pieces.length < count - 1; i++) {
      pieces.push(prose[p % prose.length]);
      p++;
      if (p % 90 === 0) pieces.push("\n\n");
    }
  };
  const extras = [CODE, DISPLAY, CODE_TS, DISPLAY];
  let e = 0;
  while (pieces.length < count - 1) {
    addProse(kind === "code" ? 160 : count);
    if (kind !== "code" || pieces.length >= count - 1) break;
    const block = fine(`\n\n${extras[e++ % extras.length]}\n\n`);
    pieces.push(...block.slice(0, Math.max(0, count - 1 - pieces.length)));
  }
  pieces.push(` ${END_WORD}.`);
  return pieces;
}

// ---- stored history --------------------------------------------------------

const HISTORY_WORDS = "the model reads each request and answers from what it has learned about local files code math and prose".split(" ");

// Chats of earlier conversations, about `chars` characters of JSON in all,
// shaped like real ones: questions and longer answers.
function historyJson(chars) {
  const parts = [];
  let size = 2;
  let n = 0;
  const text = (count) => {
    let out = "";
    for (let i = 0; i < count; i++) out += HISTORY_WORDS[(n * 7 + i * 13) % HISTORY_WORDS.length] + (i % 17 === 16 ? ".\n\n" : " ");
    return out;
  };
  for (;;) {
    // Spread over the last weeks, so the sidebar shows every date group.
    const t = Date.now() - n * 3_600_000;
    const chat = { id: `chat_${t}`, title: `Earlier conversation ${n}`, model: "gemma-2b", createdAt: t, updatedAt: t, messages: [] };
    for (let m = 0; m < 5; m++) {
      chat.messages.push({ id: `msg_${t + m}_u`, role: "user", content: text(25), timestamp: t + m });
      chat.messages.push({ id: `msg_${t + m}_a`, role: "assistant", content: text(220), timestamp: t + m });
    }
    const json = JSON.stringify(chat);
    if (size + json.length + 1 > chars) break;
    parts.push(json);
    size += json.length + 1;
    n++;
  }
  return { json: `[${parts.join(",")}]`, chats: n };
}

// ---- in the page -------------------------------------------------------------

// Records every animation frame from now until the answer has ended, with
// whether it was streaming then; for the bare element it also fetches and
// draws the answer. Runs in the page.
const PROBE = `
const [mode, engine, question] = arguments;
const p = (window.__streamBench = { frames: [], seen: false, done: false, pieces: 0, error: null, streaming: false });
let box = null;
if (mode === "bare") {
  box = document.createElement("div");
  box.id = "stream-bench-bare";
  box.style.cssText = "position:fixed;inset:0;z-index:2147483647;overflow-y:auto;white-space:pre-wrap;" +
    "overflow-wrap:anywhere;background:#fff;color:#18181b;font:14px/1.5 sans-serif;padding:1rem 1.5rem";
  let text = null;
  // Each blank-line-separated run of text is a paragraph of its own, as in
  // any view of prose: then a piece lays out its own paragraph, not the
  // whole answer.
  const append = (piece) => {
    const parts = piece.split(/\\n\\n+/);
    parts.forEach((part, i) => {
      if (i > 0 || !text) {
        const para = document.createElement("p");
        para.style.margin = "0 0 0.5rem";
        text = document.createTextNode("");
        para.append(text);
        box.append(para);
      }
      if (part) text.appendData(part);
    });
  };
  document.body.append(box);
  p.streaming = true;
  (async () => {
    const r = await fetch(engine + "/v1/chat/completions", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ model: "gemma-2b", messages: [{ role: "user", content: question }], stream: true }),
    });
    const reader = r.body.getReader();
    const decoder = new TextDecoder();
    let rest = "";
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      const lines = (rest + decoder.decode(value, { stream: true })).split("\\n");
      rest = lines.pop();
      for (const line of lines) {
        if (!line.startsWith("data: ") || line === "data: [DONE]") continue;
        const piece = JSON.parse(line.slice(6)).choices?.[0]?.delta?.content;
        if (piece) { append(piece); p.pieces++; }
      }
    }
  })().catch((e) => { p.error = String(e); }).finally(() => { p.streaming = false; });
}
const streaming = mode === "bare" ? () => p.streaming : () => document.querySelector(".streaming-row") !== null;
const tick = (t) => {
  const now = streaming();
  if (box) box.scrollTop = box.scrollHeight;
  p.frames.push(t, now ? 1 : 0);
  if (now) p.seen = true;
  if (p.seen && !now) { p.done = true; return; }
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
`;

// The frame intervals from the first streaming frame to the first frame after
// the answer ended; the last one holds the drawing of the answer's end.
function intervals(flat) {
  const frames = [];
  for (let i = 0; i < flat.length; i += 2) frames.push({ t: flat[i], streaming: flat[i + 1] === 1 });
  const first = frames.findIndex((f) => f.streaming);
  const out = [];
  for (let i = first + 1; i < frames.length; i++) out.push(frames[i].t - frames[i - 1].t);
  return out;
}

async function streamOnce(host, engine, mode, pieces) {
  engine.setScript({ chat: { pieces, pieceDelayMs: DELAY_MS } });
  if (mode === "interface") {
    await host.click(await host.find(".sidebar-new-chat"));
    await host.waitFor(() => host.executeScript("return document.querySelectorAll('.bubble').length === 0"), {
      message: "the new chat did not open",
    });
  }
  // The question is typed before the count starts: typing costs the X
  // server and the web engine a frame per key, which is not the answer's.
  const box = mode === "interface" ? await host.find("textarea") : null;
  if (box) await host.sendKeys(box, QUESTION);
  const roots = [host.hostPid, host.xvfb.process.pid];
  const cpuBefore = cpuMs(roots);
  await host.executeScript(PROBE, [mode, engine.url, QUESTION]);
  if (box) await host.sendKeys(box, "\uE007");
  const result = await host.waitFor(
    () =>
      host.executeScript(`
        const p = window.__streamBench;
        if (!p.done) return null;
        const answers = document.querySelectorAll(".bubble-answer .markdown");
        const bare = document.getElementById("stream-bench-bare");
        const shown = bare ? bare.textContent : answers[answers.length - 1]?.textContent ?? "";
        bare?.remove();
        return { frames: p.frames, error: p.error, complete: shown.includes(arguments[0]) };`, [END_WORD]),
    { timeout: 180000, interval: 500, message: `${mode}: the answer did not end` },
  );
  const cpu = cpuSince(cpuBefore, cpuMs(roots));
  if (result.error) throw new Error(`${mode}: ${result.error}`);
  if (!result.complete) throw new Error(`${mode}: the answer's last piece is not on screen`);
  if (mode === "interface") {
    await host.waitFor(
      () => host.executeScript("const l = document.querySelector('.message-list'); return l.scrollHeight - l.clientHeight - l.scrollTop < 2;"),
      { timeout: 10000, message: "the view did not follow the answer to its end" },
    );
  }
  return { frames: intervals(result.frames), cpu };
}

// CPU time in ms used so far by the host, the web engine's processes below it
// and the X server, in all and by part: the X server; the page's own thread
// (script, style, layout and recording the paint) with the script compiler;
// and drawing (rasterising and compositing, on the web engine's GL threads).
// Frame intervals on a loaded machine mostly measure the wait for a core; the
// CPU an answer costs does not.
const TICK_MS = 10; // clock ticks of /proc/*/stat, 100 per second on Linux
const PARTS = {
  x: (proc) => proc === "Xvfb",
  page: (proc, thread) => proc === "WebKitWebProces" && (thread === proc || thread === "JITWorker"),
  drawing: (proc, thread) => proc === "WebKitWebProces" && /^Skia|^llvmpipe|Compositor$/.test(thread),
};

// The command name and used CPU of /proc/.../stat; the name may hold spaces.
function readStat(path) {
  const stat = readFileSync(path, "utf8");
  const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return { comm: stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")), ppid: Number(f[1]), ms: (Number(f[11]) + Number(f[12])) * TICK_MS };
}

function cpuMs(roots) {
  const children = new Map();
  const procs = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readStat(`/proc/${name}/stat`);
      procs.set(Number(name), stat);
      if (!children.has(stat.ppid)) children.set(stat.ppid, []);
      children.get(stat.ppid).push(Number(name));
    } catch {
      /* gone meanwhile */
    }
  }
  const used = { all: 0, x: 0, page: 0, drawing: 0 };
  const todo = [...roots];
  while (todo.length) {
    const pid = todo.pop();
    const proc = procs.get(pid);
    todo.push(...(children.get(pid) ?? []));
    if (!proc) continue;
    used.all += proc.ms;
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tasks) {
      try {
        const thread = readStat(`/proc/${pid}/task/${tid}/stat`);
        for (const [part, holds] of Object.entries(PARTS)) if (holds(proc.comm, thread.comm)) used[part] += thread.ms;
      } catch {
        /* gone meanwhile */
      }
    }
  }
  return used;
}

const cpuSince = (before, after) => Object.fromEntries(Object.keys(after).map((k) => [k, after[k] - before[k]]));

// ---- figures ---------------------------------------------------------------------

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
}

const stats = (v) => ({ p50: percentile(v, 50), p95: percentile(v, 95), longest: Math.max(...v), frames: v.length });
const ms = (n) => (Number.isFinite(n) ? n.toFixed(1) : "-").padStart(7);
const x = (n) => `${Number.isFinite(n) ? n.toFixed(2) : "-"}x`;

async function seedHistory(host, chars) {
  const { json, chats } = historyJson(chars);
  await host.executeScript("localStorage.setItem(arguments[0], arguments[1]);", [CHATS_KEY, json]);
  // The page copied the (then empty) list into its database at its start:
  // without the database, the next start copies this one, as a first start
  // with the database does.
  const deleted = await host.executeAsync(`
    const done = arguments[0];
    const request = indexedDB.deleteDatabase("orvane");
    request.onsuccess = () => done("ok");
    request.onerror = () => done(String(request.error));`);
  if (deleted !== "ok") throw new Error(`the chat database could not be deleted: ${deleted}`);
  await host.navigate("orvane://localhost/");
  // The sidebar draws only the rows in view: the chats are all there once
  // the database holds them and the last one shows at the end of the list.
  const copied = await host.waitFor(async () => (await readChatDatabase(host, "chats"))?.length || null, {
    timeout: 60000,
    message: "the stored chats were not copied into the database",
  });
  if (copied < chats) throw new Error(`only ${copied} of ${chats} stored chats were copied`);
  await host.waitFor(
    () =>
      host.executeScript(`
        const list = document.querySelector(".sidebar-list");
        list.scrollTop = list.scrollHeight;
        const titles = [...document.querySelectorAll(".sidebar-chat-title")].map((e) => e.textContent);
        return titles[titles.length - 1] === arguments[0];`, [`Earlier conversation ${chats - 1}`]),
    { timeout: 60000, message: "the stored chats did not show" },
  );
  await host.executeScript(`document.querySelector(".sidebar-list").scrollTop = 0;`);
  return json.length;
}

async function runWindow(engine, historyChars, answers) {
  const host = await launchHost({ env: { MESA_SHADER_CACHE_DISABLE: "true" } });
  // Per content and drawer: every frame interval of every round, and the CPU
  // time of each answer.
  const pooled = {};
  const ratios = {};
  try {
    await host.setWindowRect({ width: 1280, height: 860 });
    await host.waitFor(() => host.executeScript("return document.querySelector('.header-engine-active') !== null"), {
      timeout: 30000,
      message: "the interface did not find the engine stand-in",
    });
    const stored = historyChars ? await seedHistory(host, historyChars) : 0;
    const label = stored ? `${(stored / 1e6).toFixed(1)}M chars` : "none";
    for (let round = 1; round <= ROUNDS; round++) {
      for (const [kind, pieces] of Object.entries(answers)) {
        const p95 = {};
        // Alternate which goes first, so neither always follows the other.
        const order = round % 2 ? ["bare", "interface"] : ["interface", "bare"];
        for (const mode of order) {
          await sleep(500);
          const { frames, cpu } = await streamOnce(host, engine, mode, pieces);
          const into = (pooled[`${kind} ${mode}`] ??= { frames: [], cpu: [] });
          into.frames.push(...frames);
          into.cpu.push(cpu);
          p95[mode] = percentile(frames, 95);
          const s = stats(frames);
          process.stderr.write(
            `  history ${label}, round ${round}, ${kind}, ${mode}: p50 ${s.p50.toFixed(1)} p95 ${s.p95.toFixed(1)} longest ${s.longest.toFixed(1)} ms, ${s.frames} frames, CPU ${cpu.all} ms (X ${cpu.x}, page ${cpu.page}, drawing ${cpu.drawing})\n`,
          );
        }
        (ratios[kind] ??= []).push(p95.interface / p95.bare);
      }
    }
    return { label, pooled, ratios };
  } finally {
    await host.dispose();
  }
}

const mean = (v) => v.reduce((a, b) => a + b, 0) / v.length;
const meanOf = (runs, part) => mean(runs.map((cpu) => cpu[part]));
const cpuParts = (runs) => ["all", "x", "page", "drawing"].map((part) => meanOf(runs, part).toFixed(0).padStart(6)).join(" ");

async function main() {
  const answers = Object.fromEntries(contents.map((kind) => [kind, answer(kind, PIECES)]));
  const engine = await start({ port: 8080 });
  const results = [];
  try {
    for (const chars of histories) results.push(await runWindow(engine, chars, answers));
  } finally {
    await engine.close();
  }

  console.log(
    `stream-window: ${PIECES} pieces ${DELAY_MS} ms apart, ${ROUNDS} rounds, bare element and interface interleaved in one window`,
  );
  console.log("history      | content | drawn by  | p50 ms  | p95 ms  | longest | frames | CPU ms per answer: all, X server, page, drawing");
  let met = true;
  const summary = [];
  for (const { label, pooled, ratios } of results) {
    for (const kind of contents) {
      const bare = pooled[`${kind} bare`];
      const ours = pooled[`${kind} interface`];
      for (const [mode, run] of [["bare", bare], ["interface", ours]]) {
        const s = stats(run.frames);
        console.log(
          `${label.padEnd(12)} | ${kind.padEnd(7)} | ${mode.padEnd(9)} | ${ms(s.p50)} | ${ms(s.p95)} | ${ms(s.longest)} | ${String(s.frames).padStart(6)} | ${cpuParts(run.cpu)}`,
        );
      }
      const ratio = percentile(ours.frames, 95) / percentile(bare.frames, 95);
      const longest = Math.max(...ours.frames);
      const bareLongest = Math.max(...bare.frames);
      const ok = ratio <= TARGET[kind] && longest <= LONGEST_TARGET_MS;
      met &&= ok;
      // When the bare element's own longest frame is over the bound, the
      // window cannot keep to it here whatever the interface does.
      const windowOver = bareLongest > LONGEST_TARGET_MS ? ", over the bound itself" : "";
      // How often each went over the bound says more than one longest frame,
      // which on a loaded machine is mostly the longest wait for a core.
      const over = (frames) => `${frames.filter((f) => f > LONGEST_TARGET_MS).length} of ${frames.length}`;
      summary.push(
        `${label.padEnd(12)} | ${kind.padEnd(7)} | p95 ratio ${x(ratio)} (target ${x(TARGET[kind])}; by round ${ratios[kind].map(x).join(" ")}) | ` +
          `longest ${longest.toFixed(0)} ms (target ${LONGEST_TARGET_MS}; bare element ${bareLongest.toFixed(0)}${windowOver}) | ` +
          `frames over ${LONGEST_TARGET_MS} ms ${over(ours.frames)} (bare element ${over(bare.frames)}) | ` +
          `CPU ratio ${x(meanOf(ours.cpu, "all") / meanOf(bare.cpu, "all"))} | ${ok ? "within" : "OUTSIDE"}`,
      );
    }
  }
  console.log("p95 ratio: the interface's p95 frame interval over the bare element's, frames pooled over the rounds");
  console.log("CPU: host, web engine and X server, per streamed answer; the interface's over the bare element's");
  console.log("  X server: Xvfb; page: the web engine's main thread and script compiler; drawing: its rasteriser and compositor threads");
  for (const line of summary) console.log(line);
  console.log(met ? "all within target" : "not all within target");
}

await main();
