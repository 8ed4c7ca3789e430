// The stand-in's command-line front and its control from other processes.
// Its answers to chat requests are checked through the interface's engine
// client tests, which read them the way the page does.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

const front = fileURLToPath(new URL("./orvane", import.meta.url));

/** @param {string[]} args @param {Record<string, string | undefined>} env */
function run(args, env) {
  const child = spawn(front, args, { env: { PATH: process.env.PATH, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  let stdout = "";
  let stderr = "";
  child.stdout.on("data", (d) => (stdout += d));
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve({ code, stdout, stderr })));
  return { child, exited, stdout: () => stdout };
}

/** @type {string[]} */
const temps = [];
function tempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-standin-"));
  temps.push(dir);
  return dir;
}
/** A models folder's files, without the pulls' status records. @param {string} dir */
const modelFiles = (dir) => fs.readdirSync(dir).filter((name) => !name.endsWith(".pull.json"));

after(() => temps.forEach((dir) => fs.rmSync(dir, { recursive: true, force: true })));

test("pull writes the catalog file under a temporary name and renames it when whole", async () => {
  const home = tempDir();
  const models = path.join(home, ".orvane", "models");
  const pulling = run(["pull", "gemma-2b"], { HOME: home, ORVANE_STANDIN_PULL_MS: "400", ORVANE_STANDIN_PULL_BYTES: "5000" });

  await new Promise((resolve) => setTimeout(resolve, 250));
  const during = fs.existsSync(models) ? modelFiles(models) : [];
  assert.ok(during.every((name) => name.endsWith(".part")), `only a partial file while pulling: ${during}`);

  const { code } = /** @type {any} */ (await pulling.exited);
  assert.equal(code, 0);
  assert.deepEqual(modelFiles(models), ["gemma-2-2b-it-Q4_K_M.gguf"]);
  const record = JSON.parse(fs.readFileSync(path.join(models, "gemma-2b.pull.json"), "utf8"));
  assert.deepEqual([record.state, record.received, record.total, record.error], ["done", 5000, 5000, null]);
  const file = fs.readFileSync(path.join(models, "gemma-2-2b-it-Q4_K_M.gguf"));
  assert.equal(file.length, 5000);
  assert.equal(file.subarray(0, 4).toString(), "GGUF");
});

test("pull prefers USERPROFILE to HOME and refuses an unknown id", async () => {
  const home = tempDir();
  const profile = tempDir();
  const env = { HOME: home, USERPROFILE: profile, ORVANE_STANDIN_PULL_MS: "0", ORVANE_STANDIN_PULL_BYTES: "16" };
  assert.equal((/** @type {any} */ (await run(["pull", "quova-300m"], env).exited)).code, 0);
  assert.ok(fs.existsSync(path.join(profile, ".orvane", "models", "quova-300m-Q4_K_M.gguf")));
  assert.ok(!fs.existsSync(path.join(home, ".orvane")));

  const unknown = /** @type {any} */ (await run(["pull", "no-such-model"], env).exited);
  assert.equal(unknown.code, 1);
  assert.match(unknown.stderr, /unknown model: no-such-model/);
  assert.deepEqual(modelFiles(path.join(profile, ".orvane", "models")), ["quova-300m-Q4_K_M.gguf"]);
});

test("a scripted failing pull records its reason halfway and installs nothing", async () => {
  const home = tempDir();
  const models = path.join(home, ".orvane", "models");
  const env = { HOME: home, ORVANE_STANDIN_PULL_MS: "200", ORVANE_STANDIN_PULL_BYTES: "800", ORVANE_STANDIN_PULL_FAIL: "HTTP 404 from the hub" };
  const failed = /** @type {any} */ (await run(["pull", "gemma-2b"], env).exited);
  assert.equal(failed.code, 1);
  assert.match(failed.stderr, /HTTP 404 from the hub/);
  assert.deepEqual(modelFiles(models), []);
  const record = JSON.parse(fs.readFileSync(path.join(models, "gemma-2b.pull.json"), "utf8"));
  assert.equal(record.state, "failed");
  assert.equal(record.error, "HTTP 404 from the hub");
  assert.ok(record.received > 0 && record.received < 800, `stopped halfway: ${record.received}`);
});

test("serve replaces a stand-in serving another model and keeps one serving the same", async () => {
  const port = await new Promise((resolve) => {
    const probe = net.createServer().listen(0, "127.0.0.1", () => {
      const { port: free } = /** @type {net.AddressInfo} */ (probe.address());
      probe.close(() => resolve(free));
    });
  });
  const args = (/** @type {string} */ model) => ["serve", "--model", model, "--port", String(port)];
  const served = async () => (await (await fetch(`http://127.0.0.1:${port}/v1/models`)).json()).data.map((/** @type {any} */ m) => m.id);
  const first = run(args("gemma-2b"), {});
  while (!/serving/.test(first.stdout())) await new Promise((resolve) => setTimeout(resolve, 20));
  assert.deepEqual(await served(), ["gemma-2b"]);

  assert.equal((/** @type {any} */ (await run(args("gemma-2b"), {}).exited)).code, 0);
  assert.deepEqual(await served(), ["gemma-2b"]);

  const second = run(args("llama-3.2-1b"), {});
  assert.equal((/** @type {any} */ (await first.exited)).code, 0);
  while (!/serving/.test(second.stdout())) await new Promise((resolve) => setTimeout(resolve, 20));
  assert.deepEqual(await served(), ["llama-3.2-1b"]);
  second.child.kill("SIGTERM");
  await second.exited;
});

test("serve follows a script file and the control endpoint, allows the app origin, and shuts down on request", async () => {
  const dir = tempDir();
  const scriptFile = path.join(dir, "script.json");
  const log = path.join(dir, "runs.log");
  fs.writeFileSync(scriptFile, JSON.stringify({ health: { status: 503 } }));
  const argv = [
    "serve", "--model", "gemma-2b", "--port", "0", "--ctx-size", "4096", "--threads", "4",
    "--context-memory", "compact", "--device", "Radeon RX 7600", "--gpu-layers", "20",
  ];
  const serving = run(argv, { ORVANE_STANDIN_SCRIPT: scriptFile, ORVANE_STANDIN_LOG: log });
  while (!/on (http:\S+)/.test(serving.stdout())) await new Promise((resolve) => setTimeout(resolve, 20));
  const url = /** @type {RegExpMatchArray} */ (serving.stdout().match(/on (http:\S+)/))[1];

  assert.equal((await fetch(`${url}/health`)).status, 503);
  fs.writeFileSync(scriptFile, JSON.stringify({ health: { status: 200 } }));
  fs.utimesSync(scriptFile, new Date(), new Date(Date.now() + 5000));
  assert.equal((await fetch(`${url}/health`)).status, 200);

  const put = await fetch(`${url}/__control/script`, { method: "PUT", body: JSON.stringify({ chat: { status: 500, body: "boom" } }) });
  assert.equal(put.status, 204);
  const chat = await fetch(`${url}/v1/chat/completions`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Origin: "orvane://localhost" },
    body: '{"model":"gemma-2b"}',
  });
  assert.equal(chat.status, 500);
  assert.equal(await chat.text(), "boom");
  assert.equal(chat.headers.get("access-control-allow-origin"), "orvane://localhost");

  const preflight = await fetch(`${url}/v1/chat/completions`, {
    method: "OPTIONS",
    headers: { Origin: "http://127.0.0.1:4173", "Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": "content-type" },
  });
  assert.equal(preflight.status, 204);
  assert.equal(preflight.headers.get("access-control-allow-origin"), "http://127.0.0.1:4173");
  assert.match(preflight.headers.get("access-control-allow-headers") ?? "", /Content-Type/);

  const foreign = await fetch(`${url}/health`, { headers: { Origin: "http://example.com" } });
  assert.equal(foreign.headers.get("access-control-allow-origin"), null);
  const windows = await fetch(`${url}/health`, { headers: { Origin: "http://orvane.localhost" } });
  assert.equal(windows.headers.get("access-control-allow-origin"), "http://orvane.localhost");

  const recorded = await (await fetch(`${url}/__control/requests`)).json();
  assert.deepEqual(
    recorded.map((/** @type {any} */ r) => [r.method, r.path, r.body]),
    [
      ["GET", "/health", ""],
      ["GET", "/health", ""],
      ["POST", "/v1/chat/completions", '{"model":"gemma-2b"}'],
      ["OPTIONS", "/v1/chat/completions", ""],
      ["GET", "/health", ""],
      ["GET", "/health", ""],
    ],
  );

  assert.equal((await fetch(`${url}/__control/shutdown`, { method: "POST" })).status, 204);
  assert.equal((/** @type {any} */ (await serving.exited)).code, 0);
  assert.deepEqual(JSON.parse(fs.readFileSync(log, "utf8")).argv, argv);
});

test("serve refuses, as a usage error, a flag the engine does not know and a value it would not take", async () => {
  for (const extra of [
    ["--ctx", "4096"], ["--threads", "0"], ["--ctx-size", "4k"], ["--threads"], ["--model", "phi"],
    ["--context-memory", "half"], ["--gpu-layers", "1000"], ["--gpu-layers", "-1"], ["--device", ""],
  ]) {
    const refused = /** @type {any} */ (await run(["serve", "--model", "gemma-2b", "--port", "0", ...extra], {}).exited);
    assert.equal(refused.code, 2, `${extra.join(" ")}: ${refused.stdout}`);
    assert.match(refused.stderr, /^orvane: (usage|bad)/);
  }
});
