// Start-up of the host against a bare web-view window, under Xvfb. Usage:
//   node bench/startup.mjs HOST_BINARY BARE_WINDOW_BINARY [RUNS]
//
// The host must be built with ORVANE_READY_NOTICE (the bench preset): it then
// writes "orvane: document ready" to standard error when the bridge script
// reports the document's first frame. The bare window (bench/bare_window.cpp)
// writes "bare: document ready" at the same moment of its trivial page.
//
// Three cases run interleaved, round after round, so that whatever else the
// machine is doing weighs on all of them alike:
//   bare      the bare window on its warm profile
//   empty     the host on a warm profile that holds no chat
//   restored  the host on a warm profile whose open chat holds 50 messages
//             with math and code
// Printed: medians of the time from process start to ready and of the
// proportional set size of the process and its web engine processes, and
// each host case as a ratio to the bare window of the same run.

import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, mkdirSync, writeFileSync } from "node:fs";
import os from "node:os";
import { join, resolve } from "node:path";

const [hostArg, bareArg, runsArg] = process.argv.slice(2);
if (!hostArg || !bareArg) {
  console.error("usage: node bench/startup.mjs HOST_BINARY BARE_WINDOW_BINARY [RUNS]");
  process.exit(2);
}
const host = resolve(hostArg);
const bare = resolve(bareArg);
const runs = Number(runsArg ?? 9);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const MEMORY_SETTLE_MS = 4000;

// The host's profile folder and the storage keys of its document.
const IDENTIFIER = "com.belvora.orvane";
const CHATS_KEY = "orvane_desktop_chats_v1";
const ACTIVE_KEY = "orvane_desktop_active_chat_id";

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

async function startXvfb() {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const display = await new Promise((resolve, reject) => {
    let text = "";
    xvfb.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(`:${text.trim()}`);
    });
    xvfb.on("exit", (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  return { xvfb, display };
}

// Proportional set size in KiB of a process and of every process below it
// (the web engine's web and network processes), as the kernel counts it.
function pss(rootPid) {
  const parents = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const status = readFileSync(`/proc/${name}/status`, "utf8");
      parents.set(Number(name), Number(/^PPid:\s+(\d+)/m.exec(status)?.[1]));
    } catch {
      /* gone meanwhile */
    }
  }
  let total = 0;
  let processes = 0;
  for (const pid of parents.keys()) {
    let p = pid;
    while (p && p !== rootPid && parents.has(p)) p = parents.get(p);
    if (p !== rootPid) continue;
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
      total += Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
      processes++;
    } catch {
      /* gone meanwhile */
    }
  }
  return { pss: total, processes };
}

// Waits until no process runs with this profile any more. The web engine's
// processes outlive their parent for a moment, and a new start on the same
// profile while they still hold its storage can stall.
async function profileReleased(profile) {
  const mark = `HOME=${profile}\0`;
  for (let waited = 0; waited < 15000; waited += 100) {
    let busy = false;
    for (const name of readdirSync("/proc")) {
      if (!/^\d+$/.test(name)) continue;
      try {
        if (readFileSync(`/proc/${name}/environ`, "latin1").includes(mark)) {
          busy = true;
          break;
        }
      } catch {
        /* gone meanwhile, or not ours */
      }
    }
    if (!busy) return;
    await sleep(100);
  }
  throw new Error(`processes of ${profile} are still running after 15 s`);
}

function profileEnv(display, profile) {
  return {
    ...process.env,
    DISPLAY: display,
    HOME: profile,
    XDG_DATA_HOME: join(profile, "data"),
    XDG_CACHE_HOME: join(profile, "cache"),
    XDG_CONFIG_HOME: join(profile, "config"),
    DBUS_SESSION_BUS_ADDRESS: "disabled:",
    NO_AT_BRIDGE: "1",
  };
}

// One start: the time from spawning to the ready line, then the memory of
// the settled window.
async function once(binary, readyLine, display, profile) {
  mkdirSync(profile, { recursive: true });
  const started = performance.now();
  const child = spawn(binary, [], { env: profileEnv(display, profile), cwd: profile, stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  const ready = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`${binary}: no ready line within 60 s`));
    }, 60000);
    child.stderr.on("data", (d) => {
      err += d;
      if (err.includes(readyLine)) {
        clearTimeout(timer);
        resolve(performance.now() - started);
      }
    });
    child.on("exit", (code) => reject(new Error(`${binary} exited with ${code} before ready: ${err}`)));
  });
  // The first layout, the web process's start-up allocations, the older
  // messages a restored chat draws above its end after the first frame, and
  // the renderers the document loads a while after it.
  await sleep(MEMORY_SETTLE_MS);
  const mem = pss(child.pid);
  child.removeAllListeners("exit");
  const exited = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  await exited;
  await profileReleased(profile);
  return { ready, ...mem };
}

// Runs a script in a page of the host's origin and profile, through the bare
// window, and returns what the script posted. Waits for the process to exit,
// not for its output to close: the web engine's processes keep that open for
// a while after it.
function runInProfile(display, profile, script) {
  const file = join(profile, "script.js");
  writeFileSync(file, script);
  const child = spawn(bare, ["--run-script", IDENTIFIER, "orvane", file], {
    env: profileEnv(display, profile),
    stdio: ["ignore", "pipe", "inherit"],
  });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error("the page script posted nothing within 60 s"));
    }, 60000);
    child.on("exit", (code) => {
      clearTimeout(timer);
      if (code !== 0) reject(new Error(`the bare window exited with ${code}`));
      else profileReleased(profile).then(() => resolve(out.trim()), reject);
    });
  });
}

// The open chat of the restored case: 25 questions and 25 answers, each
// answer with inline and display math, a code block and a list.
function restoredChat() {
  const t = 1_765_000_000_000;
  const languages = ["python", "typescript", "rust", "bash", "json"];
  const messages = [];
  for (let i = 0; i < 25; i++) {
    messages.push({ id: `msg_${t + i}_u`, role: "user", content: `Question ${i}: how do the sum and the loop relate?`, timestamp: t + 2 * i });
    const lang = languages[i % languages.length];
    messages.push({
      id: `msg_${t + i}_a`,
      role: "assistant",
      content: [
        `The sum of the first $n$ terms is $S_n = \\frac{n(n+1)}{2}$, and for step ${i} it grows like $O(n^2)$.`,
        "",
        "$$",
        `\\int_0^{${i + 1}} x^2 \\, dx = \\frac{${i + 1}^3}{3}`,
        "$$",
        "",
        "In code:",
        "",
        "```" + lang,
        `def total(n):  # step ${i}`,
        "    return sum(range(n + 1))",
        "```",
        "",
        "- first, check the **base case**",
        "- then the `inductive step`",
      ].join("\n"),
      timestamp: t + 2 * i + 1,
    });
  }
  return { id: `chat_${t}`, title: "Sums and loops", model: "gemma-2b", createdAt: t, updatedAt: t + 50, messages };
}

const { xvfb, display } = await startXvfb();
const root = mkdtempSync(join(os.tmpdir(), "orvane-bench-"));
try {
  const chat = restoredChat();
  const profiles = { bare: join(root, "bare"), empty: join(root, "empty"), restored: join(root, "restored") };
  for (const p of Object.values(profiles)) mkdirSync(p, { recursive: true });
  const seeded = await runInProfile(
    display,
    profiles.restored,
    `localStorage.setItem(${JSON.stringify(CHATS_KEY)}, ${JSON.stringify(JSON.stringify([chat]))});
     localStorage.setItem(${JSON.stringify(ACTIVE_KEY)}, ${JSON.stringify(chat.id)});
     window.webkit.messageHandlers.bare.postMessage("stored");`,
  );
  const kept = await runInProfile(
    display,
    profiles.restored,
    `window.webkit.messageHandlers.bare.postMessage(String((JSON.parse(localStorage.getItem(${JSON.stringify(CHATS_KEY)}) ?? "[]")[0]?.messages ?? []).length));`,
  );
  if (seeded !== "stored" || kept !== "50") throw new Error(`the restored profile was not prepared (${seeded}, ${kept} messages)`);

  const cases = {
    bare: () => once(bare, "bare: document ready", display, profiles.bare),
    empty: () => once(host, "orvane: document ready", display, profiles.empty),
    restored: () => once(host, "orvane: document ready", display, profiles.restored),
  };
  // One start each first: profiles created, caches filled, as a user's are.
  for (const run of Object.values(cases)) await run();
  const samples = { bare: [], empty: [], restored: [] };
  const names = Object.keys(cases);
  for (let i = 0; i < runs; i++) {
    // Each round starts with another case, so none always follows the same one.
    for (let k = 0; k < names.length; k++) {
      const name = names[(i + k) % names.length];
      samples[name].push(await cases[name]());
    }
  }

  const cpu = /^model name\s*:\s*(.*)$/m.exec(readFileSync("/proc/cpuinfo", "utf8"))?.[1] ?? "?";
  let webkit = "?";
  try {
    webkit = execFileSync("pkg-config", ["--modversion", "webkit2gtk-4.1"], { encoding: "utf8" }).trim();
  } catch {
    /* not installed as a development package */
  }
  const load = os.loadavg()[0].toFixed(1);
  console.log(`machine: ${cpu}, ${os.cpus().length} cores, ${(os.totalmem() / 2 ** 30).toFixed(1)} GiB, load ${load}`);
  console.log(`system: Linux ${os.release()}, WebKitGTK ${webkit}, Xvfb ${display}`);
  console.log(`${runs} interleaved rounds after one warm-up start each; medians (min-max)`);
  const stat = (name, key) => median(samples[name].map((s) => s[key]));
  const range = (name, key) => {
    const v = samples[name].map((s) => s[key]);
    return `${Math.min(...v).toFixed(0)}-${Math.max(...v).toFixed(0)}`;
  };
  const label = { bare: "bare window", empty: "host, empty profile", restored: "host, restored chat" };
  for (const name of names) {
    const mib = stat(name, "pss") / 1024;
    console.log(
      `${label[name].padEnd(20)} ready ${stat(name, "ready").toFixed(0).padStart(5)} ms (${range(name, "ready")})   ` +
        `PSS ${mib.toFixed(1).padStart(6)} MiB over ${samples[name].at(-1).processes} processes`,
    );
  }
  for (const name of ["empty", "restored"]) {
    const time = stat(name, "ready") / stat("bare", "ready");
    const mem = stat(name, "pss") / stat("bare", "pss");
    console.log(`ratio ${label[name].padEnd(20)} / bare: ready ${time.toFixed(2)} (target 1.20), memory ${mem.toFixed(2)} (target 1.10)`);
  }
} finally {
  xvfb.kill();
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}
