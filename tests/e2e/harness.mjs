// End-to-end harness for the real host window.
//
// Starts a private Xvfb display, WebKitWebDriver and the automation-enabled
// debug host (build/debug/orvane-desktop) with a temporary HOME,
// XDG_DATA_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME and working directory, and
// drives the host's real window over plain WebDriver (HTTP + fetch, no
// dependencies). Outside addresses the host hands to the system's default
// handler are recorded instead of opened (see `openedUrls`). The host runs
// without a session bus (DBUS_SESSION_BUS_ADDRESS=disabled:) or accessibility
// bridge; `env` may override any of these. ORVANE_E2E_KEEP=1 keeps the
// temporary root (profile, per-run stdout/stderr/status files) for a look.
//
//   import { launchHost } from "./harness.mjs";
//   const host = await launchHost({ env: { ORVANE_X: "1" }, cwd: "/tmp/somewhere" });
//   try {
//     const value = await host.invoke("toggle_spotlight");        // null
//     const fail = await host.invokeResult("nope");               // { ok: false, value: "Command nope not found" }
//     const el = await host.find("#root");
//     await host.click(el); await host.sendKeys(el, "hello\n");
//     await host.screenshot("spine-window");                      // build/e2e-screenshots/spine-window.png
//     await host.restart();                                       // same profile, new process
//     host.stdout();                                              // this run's standard output
//   } finally {
//     await host.dispose();
//   }
//
// launchHost(options):
//   binary   host executable (default build/debug/orvane-desktop; env ORVANE_E2E_BINARY)
//   env      extra environment for the host (merged over the temporary dirs)
//   cwd      the host's working directory (default: a fresh temporary folder)
//   root     reuse this temporary root (profile and all) instead of a new one
//   loadApp  navigate to the app document after the session starts (default true)
//
// Host:
//   dirs                       { root, home, dataHome, cacheHome, configHome, cwd }
//   sessionId, display
//   executeScript(body, args)  synchronous script; `return` gives the value
//   executeAsync(body, args)   asynchronous script; the last argument is the callback
//   invoke(cmd, args)          the document's __ORVANE_INTERNALS__.invoke; resolves with
//                              the value or throws an Error whose `.value` is the rejection
//   invokeResult(cmd, args)    the same as { ok, value } without throwing
//   postRaw(text)              posts a raw transport message (no key added) -> { ok, value }
//   navigate(url), currentUrl(), title(), windowRect(), setWindowRect(rect)
//   find(css), findAll(css), click(el), sendKeys(el, text), text(el), attribute(el, name)
//   waitFor(fn, { timeout, interval, message })
//   screenshot(name)           PNG under build/e2e-screenshots/, returns its path
//   stdout(), stderr()         this run's output so far (strings)
//   openedUrls()               addresses handed to the default handler, in order
//   closeWindow()              closes the window as the user would; resolves with the
//                              host's exit { status, signal }
//   exited()                   promise of { status, signal } for the current run
//   restart()                  closes the window, then starts the host again on the
//                              same profile and working directory
//   stop()                     ends the session and the host; { status, signal }
//   dispose()                  stop() plus the driver and display; removes the root
//                              unless ORVANE_E2E_KEEP is set

import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, chmodSync, existsSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
export const defaultBinary = process.env.ORVANE_E2E_BINARY ?? join(repo, "build/debug/orvane-desktop");
export const screenshotDir = join(repo, "build/e2e-screenshots");
export const appUrl = "orvane://localhost/";

/** The key under which WebDriver returns an element reference. */
export const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
// No single WebDriver request may stall a test run.
const requestTimeoutMs = 60000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

/** Starts Xvfb on a display it picks itself; resolves with { display, process }. */
async function startXvfb() {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let errors = "";
  xvfb.stderr.on("data", (d) => (errors += d));
  const display = await new Promise((resolveDisplay, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start: ${errors}`)), 15000);
    xvfb.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) {
        clearTimeout(timer);
        resolveDisplay(`:${text.trim()}`);
      }
    });
    xvfb.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb exited with ${code}: ${errors}`));
    });
  });
  xvfb.removeAllListeners("exit");
  return { display, process: xvfb };
}

function killTree(child, signal = "SIGTERM") {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  try {
    child.kill(signal);
  } catch {
    /* already gone */
  }
}

function waitExit(child, timeoutMs) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((r) => {
    const timer = setTimeout(r, timeoutMs);
    child.once("exit", () => {
      clearTimeout(timer);
      r();
    });
  });
}

function pidAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Stands in for the system's default handler of http, https, mailto and tel
// addresses: GIO finds it through the temporary XDG folders and it writes
// each address it is given to a file.
function installRecordingHandler(dirs) {
  const script = join(dirs.root, "record-opened-url.sh");
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${join(dirs.root, "opened-urls.log")}'\n`);
  chmodSync(script, 0o755);
  const apps = join(dirs.dataHome, "applications");
  mkdirSync(apps, { recursive: true });
  const schemes = ["http", "https", "mailto", "tel"].map((s) => `x-scheme-handler/${s}`);
  writeFileSync(
    join(apps, "orvane-e2e-opener.desktop"),
    [
      "[Desktop Entry]",
      "Type=Application",
      "Name=Recorder",
      `Exec=${script} %u`,
      "NoDisplay=true",
      `MimeType=${schemes.join(";")};`,
      "",
    ].join("\n"),
  );
  const defaults = ["[Default Applications]", ...schemes.map((s) => `${s}=orvane-e2e-opener.desktop`), ""].join("\n");
  mkdirSync(dirs.configHome, { recursive: true });
  writeFileSync(join(dirs.configHome, "mimeapps.list"), defaults);
  writeFileSync(join(apps, "mimeapps.list"), defaults);
}

class WebDriverError extends Error {
  constructor(status, body) {
    super(`WebDriver ${status}: ${body?.value?.error ?? ""} ${body?.value?.message ?? JSON.stringify(body)}`);
    this.body = body;
  }
}

class Host {
  constructor(options) {
    this.options = options;
    this.binary = options.binary ?? defaultBinary;
    this.run = 0;
    const root = options.root ?? mkdtempSync(join(tmpdir(), "orvane-e2e-"));
    this.dirs = {
      root,
      home: join(root, "home"),
      dataHome: join(root, "data"),
      cacheHome: join(root, "cache"),
      configHome: join(root, "config"),
      cwd: options.cwd ?? join(root, "work"),
    };
    for (const d of Object.values(this.dirs)) mkdirSync(d, { recursive: true });
    installRecordingHandler(this.dirs);
  }

  async start() {
    if (!existsSync(this.binary)) throw new Error(`no host binary at ${this.binary}: build the debug preset first`);
    this.xvfb = await startXvfb();
    this.display = this.xvfb.display;
    await this.startDriver();
    await this.startSession();
    return this;
  }

  hostEnv() {
    return {
      ...process.env,
      DISPLAY: this.display,
      HOME: this.dirs.home,
      // The host takes USERPROFILE before HOME wherever it is set.
      USERPROFILE: undefined,
      XDG_DATA_HOME: this.dirs.dataHome,
      XDG_CACHE_HOME: this.dirs.cacheHome,
      XDG_CONFIG_HOME: this.dirs.configHome,
      XDG_RUNTIME_DIR: undefined,
      DBUS_SESSION_BUS_ADDRESS: "disabled:",
      NO_AT_BRIDGE: "1",
      GTK_A11Y: "none",
      ...this.options.env,
    };
  }

  async startDriver() {
    this.port = await freePort();
    const env = Object.fromEntries(Object.entries(this.hostEnv()).filter(([, v]) => v !== undefined));
    this.driverLog = "";
    this.driver = spawn("WebKitWebDriver", [`--port=${this.port}`], {
      env,
      cwd: this.dirs.cwd,
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.driver.stdout.on("data", (d) => (this.driverLog += d));
    this.driver.stderr.on("data", (d) => (this.driverLog += d));
    this.base = `http://127.0.0.1:${this.port}`;
    const deadline = Date.now() + 15000;
    for (;;) {
      try {
        const r = await fetch(`${this.base}/status`);
        if (r.ok) return;
      } catch {
        /* not listening yet */
      }
      if (Date.now() > deadline) throw new Error(`WebKitWebDriver did not start: ${this.driverLog}`);
      await sleep(100);
    }
  }

  // The driver starts the host through a wrapper that keeps this run's
  // standard streams apart and records how the host ended.
  writeWrapper() {
    this.run += 1;
    const p = (name) => join(this.dirs.root, `${name}-${this.run}`);
    this.files = { stdout: p("stdout"), stderr: p("stderr"), status: p("status"), pid: p("pid") };
    const wrapper = p("host") + ".sh";
    writeFileSync(
      wrapper,
      [
        "#!/bin/sh",
        `cd '${this.dirs.cwd}' || exit 1`,
        `'${this.binary}' "$@" > '${this.files.stdout}' 2> '${this.files.stderr}' &`,
        "child=$!",
        `echo "$child" > '${this.files.pid}'`,
        `trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP`,
        'wait "$child"; status=$?',
        'while kill -0 "$child" 2>/dev/null; do wait "$child"; status=$?; done',
        `echo "$status" > '${this.files.status}.tmp' && mv '${this.files.status}.tmp' '${this.files.status}'`,
        'exit "$status"',
        "",
      ].join("\n"),
    );
    chmodSync(wrapper, 0o755);
    return wrapper;
  }

  async startSession() {
    const wrapper = this.writeWrapper();
    const created = await this.request("POST", "/session", {
      capabilities: {
        alwaysMatch: { "webkitgtk:browserOptions": { binary: wrapper, args: [] } },
      },
    });
    this.sessionId = created.sessionId;
    this.hostPid = Number(readFileSync(this.files.pid, "utf8").trim());
    if (this.options.loadApp !== false) {
      await this.navigate(appUrl);
      await this.waitFor(() => this.executeScript("return document.readyState === 'complete' && !!window.__ORVANE_INTERNALS__"), {
        message: "the app document did not load",
      });
    }
  }

  async request(method, path, body) {
    const r = await fetch(`${this.base}${path}`, {
      method,
      signal: AbortSignal.timeout(requestTimeoutMs),
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await r.json().catch(() => ({}));
    if (!r.ok) throw new WebDriverError(r.status, json);
    return json.value;
  }

  cmd(method, path, body) {
    if (!this.sessionId) throw new Error("no session");
    return this.request(method, `/session/${this.sessionId}${path}`, body);
  }

  executeScript(body, args = []) {
    return this.cmd("POST", "/execute/sync", { script: body, args });
  }

  executeAsync(body, args = []) {
    return this.cmd("POST", "/execute/async", { script: body, args });
  }

  async invokeResult(cmd, args) {
    return this.executeAsync(
      `const [cmd, args, done] = arguments;
       window.__ORVANE_INTERNALS__.invoke(cmd, args ?? undefined).then(
         (value) => done({ ok: true, value: value === undefined ? null : value }),
         (value) => done({ ok: false, value: value instanceof Error ? String(value) : value }));`,
      [cmd, args ?? null],
    );
  }

  async invoke(cmd, args) {
    const r = await this.invokeResult(cmd, args);
    if (r.ok) return r.value;
    const error = new Error(typeof r.value === "string" ? r.value : JSON.stringify(r.value));
    error.value = r.value;
    throw error;
  }

  postRaw(text) {
    return this.executeAsync(
      `const [text, done] = arguments;
       window.webkit.messageHandlers.orvane.postMessage(text).then(
         (reply) => done({ ok: true, value: reply }),
         (e) => done({ ok: false, value: String(e) }));`,
      [text],
    );
  }

  navigate(url) {
    return this.cmd("POST", "/url", { url });
  }
  currentUrl() {
    return this.cmd("GET", "/url");
  }
  title() {
    return this.cmd("GET", "/title");
  }
  windowRect() {
    return this.cmd("GET", "/window/rect");
  }
  setWindowRect(rect) {
    return this.cmd("POST", "/window/rect", rect);
  }
  // The app draws after its chats are read, which can be a moment after the
  // document has loaded: wait a while for the element to be drawn.
  async find(css, { timeout = 10000 } = {}) {
    const deadline = Date.now() + timeout;
    for (;;) {
      try {
        const v = await this.cmd("POST", "/element", { using: "css selector", value: css });
        return v[ELEMENT];
      } catch (e) {
        if (e?.body?.value?.error !== "no such element" || Date.now() > deadline) throw e;
      }
      await sleep(100);
    }
  }
  async findAll(css) {
    const v = await this.cmd("POST", "/elements", { using: "css selector", value: css });
    return v.map((e) => e[ELEMENT]);
  }
  click(el) {
    return this.cmd("POST", `/element/${el}/click`, {});
  }
  sendKeys(el, text) {
    return this.cmd("POST", `/element/${el}/value`, { text });
  }
  text(el) {
    return this.cmd("GET", `/element/${el}/text`);
  }
  attribute(el, name) {
    return this.cmd("GET", `/element/${el}/attribute/${encodeURIComponent(name)}`);
  }

  async waitFor(fn, { timeout = 10000, interval = 100, message = "condition not met" } = {}) {
    const deadline = Date.now() + timeout;
    let last;
    for (;;) {
      try {
        last = await fn();
        if (last) return last;
      } catch (e) {
        last = e;
      }
      if (Date.now() > deadline) throw new Error(`${message} (last: ${last})`);
      await sleep(interval);
    }
  }

  async screenshot(name) {
    const png = await this.cmd("GET", "/screenshot");
    mkdirSync(screenshotDir, { recursive: true });
    const file = join(screenshotDir, `${name}.png`);
    writeFileSync(file, Buffer.from(png, "base64"));
    return file;
  }

  readFile(file) {
    try {
      return readFileSync(file, "utf8");
    } catch {
      return "";
    }
  }
  stdout() {
    return this.readFile(this.files.stdout);
  }
  stderr() {
    return this.readFile(this.files.stderr);
  }
  openedUrls() {
    return this.readFile(join(this.dirs.root, "opened-urls.log")).split("\n").filter(Boolean);
  }

  /** Resolves with { status, signal } once this run's host has ended. */
  async exited({ timeout = 15000 } = {}) {
    const files = this.files;
    await this.waitFor(() => existsSync(files.status), { timeout, message: "the host did not exit" });
    const code = Number(readFileSync(files.status, "utf8").trim());
    return code > 128 ? { status: null, signal: code - 128 } : { status: code, signal: null };
  }

  async closeWindow() {
    await this.cmd("DELETE", "/window").catch(() => {});
    const result = await this.exited();
    await this.endSession();
    return result;
  }

  async endSession() {
    if (!this.sessionId) return;
    await this.request("DELETE", `/session/${this.sessionId}`).catch(() => {});
    this.sessionId = undefined;
  }

  async restart() {
    await this.closeWindow();
    await this.startSession();
  }

  async stop() {
    if (!this.files) return undefined;
    await this.endSession();
    if (this.hostPid && pidAlive(this.hostPid)) {
      process.kill(this.hostPid, "SIGTERM");
      await this.waitFor(() => !pidAlive(this.hostPid), { timeout: 5000 }).catch(() => process.kill(this.hostPid, "SIGKILL"));
    }
    return this.exited({ timeout: 5000 }).catch(() => undefined);
  }

  async dispose() {
    await this.stop().catch(() => {});
    killTree(this.driver);
    await waitExit(this.driver, 3000);
    killTree(this.driver, "SIGKILL");
    killTree(this.xvfb?.process);
    await waitExit(this.xvfb?.process, 3000);
    if (!process.env.ORVANE_E2E_KEEP && !this.options.root) removeScratch(this.dirs.root);
  }
}

/**
 * Removes a test's scratch folder. The web engine's helper processes may still
 * be finishing their writes (its shader cache) after the window is gone: what
 * cannot be removed after a few seconds is left, and said, rather than failing
 * a test that passed.
 */
export function removeScratch(dir) {
  if (!dir) return;
  try {
    rmSync(dir, { recursive: true, force: true, maxRetries: 25, retryDelay: 200 });
  } catch (e) {
    console.error(`harness: could not remove ${dir}: ${e.message}`);
  }
}

/** Starts display, driver and host; see the top of this file. */
export async function launchHost(options = {}) {
  const host = new Host(options);
  try {
    return await host.start();
  } catch (e) {
    await host.dispose();
    throw e;
  }
}
