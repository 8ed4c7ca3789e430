// Start-up benchmark of the host under Xvfb. Usage:
//   node bench/startup.mjs HOST_BINARY [RUNS]
// The binary must be built with ORVANE_READY_NOTICE (the bench preset): it
// then writes "orvane: document ready" to standard error when the page's
// bridge script reports that the document has run its scripts and drawn.

import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, mkdirSync } from "node:fs";
import os from "node:os";
import { join, resolve } from "node:path";

const [binaryArg, runsArg] = process.argv.slice(2);
const binary = binaryArg && resolve(binaryArg);
if (!binaryArg) {
  console.error("usage: node bench/startup.mjs HOST_BINARY [RUNS]");
  process.exit(2);
}
const runs = Number(runsArg ?? 7);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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

function processTable() {
  const table = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const status = readFileSync(`/proc/${name}/status`, "utf8");
      const ppid = Number(/^PPid:\s+(\d+)/m.exec(status)?.[1]);
      const rss = Number(/^VmRSS:\s+(\d+) kB/m.exec(status)?.[1] ?? 0);
      const comm = /^Name:\s+(.*)$/m.exec(status)?.[1] ?? "";
      table.set(Number(name), { ppid, rss, comm });
    } catch {
      /* gone meanwhile */
    }
  }
  return table;
}

// Resident memory in KiB of the host and, summed, of every process below it
// (the web engine's web and network processes).
function memory(hostPid) {
  const table = processTable();
  const host = table.get(hostPid)?.rss ?? 0;
  let children = 0;
  const names = [];
  for (const [pid, p] of table) {
    let parent = p.ppid;
    while (parent && parent !== hostPid && table.has(parent)) parent = table.get(parent).ppid;
    if (parent === hostPid && pid !== hostPid) {
      children += p.rss;
      names.push(p.comm);
    }
  }
  return { host, children, names };
}

async function once(display, profile) {
  mkdirSync(profile, { recursive: true });
  const env = {
    ...process.env,
    DISPLAY: display,
    HOME: profile,
    XDG_DATA_HOME: join(profile, "data"),
    XDG_CACHE_HOME: join(profile, "cache"),
    XDG_CONFIG_HOME: join(profile, "config"),
    DBUS_SESSION_BUS_ADDRESS: "disabled:",
    NO_AT_BRIDGE: "1",
  };
  const started = performance.now();
  const child = spawn(binary, [], { env, cwd: profile, stdio: ["ignore", "pipe", "pipe"] });
  const times = {};
  let out = "";
  let err = "";
  child.stdout.on("data", (d) => {
    out += d;
    if (times.setup === undefined && out.includes("Application initialised successfully"))
      times.setup = performance.now() - started;
  });
  const ready = new Promise((resolve, reject) => {
    child.stderr.on("data", (d) => {
      err += d;
      if (err.includes("orvane: document ready")) resolve(performance.now() - started);
    });
    child.on("exit", (code) => reject(new Error(`host exited with ${code} before ready: ${err}`)));
    setTimeout(() => reject(new Error("no ready signal within 60 s")), 60000);
  });
  times.ready = await ready;
  await sleep(1000); // let the web process finish its first layout
  const mem = memory(child.pid);
  child.removeAllListeners("exit");
  const exited = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  await exited;
  await sleep(300);
  return { ...times, ...mem };
}

const { xvfb, display } = await startXvfb();
const root = mkdtempSync(join(os.tmpdir(), "orvane-bench-"));
try {
  // The first start meets an empty profile; the rest start warm, as a user does.
  const cold = await once(display, join(root, "cold"));
  const profile = join(root, "warm");
  await once(display, profile);
  const samples = [];
  for (let i = 0; i < runs; i++) samples.push(await once(display, profile));

  const mib = (kib) => (kib / 1024).toFixed(1);
  const ms = (v) => v.toFixed(0);
  const cpu = /^model name\s*:\s*(.*)$/m.exec(readFileSync("/proc/cpuinfo", "utf8"))?.[1] ?? "?";
  let webkit = "?";
  try {
    webkit = execFileSync("pkg-config", ["--modversion", "webkit2gtk-4.1"], { encoding: "utf8" }).trim();
  } catch {
    /* not installed as a development package */
  }
  let debian = "?";
  try {
    debian = readFileSync("/etc/debian_version", "utf8").trim();
  } catch {
    /* not Debian */
  }
  console.log(`machine: ${cpu}, ${os.cpus().length} cores, ${(os.totalmem() / 2 ** 30).toFixed(1)} GiB`);
  console.log(`system: Linux ${os.release()}, Debian ${debian}, WebKitGTK ${webkit}, Xvfb ${display}`);
  console.log(`host: ${binary}; ${runs} warm runs (median), plus one start on an empty profile`);
  const setup = median(samples.map((s) => s.setup));
  const ready = median(samples.map((s) => s.ready));
  const host = median(samples.map((s) => s.host));
  const children = median(samples.map((s) => s.children));
  console.log(`start -> window set up:      ${ms(setup)} ms   (min ${ms(Math.min(...samples.map((s) => s.setup)))}, max ${ms(Math.max(...samples.map((s) => s.setup)))})`);
  console.log(`start -> document ready:     ${ms(ready)} ms   (min ${ms(Math.min(...samples.map((s) => s.ready)))}, max ${ms(Math.max(...samples.map((s) => s.ready)))})`);
  console.log(`start -> ready, empty profile: ${ms(cold.ready)} ms`);
  console.log(`resident memory, host:       ${mib(host)} MiB`);
  console.log(`resident memory, web engine: ${mib(children)} MiB (${samples.at(-1).names.join(", ")})`);
  console.log(`resident memory, total:      ${mib(host + children)} MiB`);
  console.log(`ratio web engine / host memory: ${(children / host).toFixed(2)}`);
  console.log(`ratio ready / window set up:    ${(ready / setup).toFixed(2)}`);
} finally {
  xvfb.kill();
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}
