// Shared pieces of the engine tests: the built `orvane`, the llama-server it
// hands over to, temporary homes and free ports.
import { execFileSync, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { request } from 'node:http';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const orvaneBin = process.env.ORVANE_BIN ?? join(repoRoot, 'build/debug/engine/orvane');
export const catalog = JSON.parse(
  readFileSync(join(repoRoot, 'src/models/catalog.json'), 'utf8'),
);
export const catalogEntry = (id) => catalog.models.find((m) => m.id === id);

let llamaServer;
/** llama-server for `serve`: the one named by the caller, else the cached or fresh build. */
export function llamaServerPath() {
  llamaServer ??=
    process.env.ORVANE_LLAMA_SERVER ||
    execFileSync(join(repoRoot, 'engine/build-llama-server.sh'), {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'inherit'],
    }).trim();
  return llamaServer;
}

// Under Wine, Windows programs get the prefix's own user folder whatever the
// environment says: ORVANE_WINE_HOME names it as seen from here, and each test
// starts it afresh, with an empty models folder.
const wineHome = process.env.ORVANE_WINE_HOME;

/** A path of this machine as the engine under test names it (under Wine, by drive Z:). */
export const enginePath = (path) => (wineHome ? `Z:${path.replaceAll('/', '\\')}` : path);

/** A temporary home with an empty models folder; removed after the test. */
export function tempHome(t) {
  if (wineHome) {
    rmSync(join(wineHome, '.orvane'), { recursive: true, force: true });
    const models = join(wineHome, '.orvane', 'models');
    mkdirSync(models, { recursive: true });
    return { home: wineHome, models };
  }
  const home = mkdtempSync(join(tmpdir(), 'orvane-engine-'));
  const models = join(home, '.orvane', 'models');
  mkdirSync(models, { recursive: true });
  t.after(() => rmSync(home, { recursive: true, force: true }));
  return { home, models };
}

/** The environment `orvane` runs in: this home only, nothing inherited that points elsewhere. */
export function engineEnv(home, extra = {}) {
  const env = { ...process.env, HOME: home, ...extra };
  delete env.USERPROFILE;
  return env;
}

export function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

/** Starts `orvane` and collects its output; `done` settles when it exits. */
export function startOrvane(args, env) {
  const child = spawn(orvaneBin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => (out.stdout += d));
  child.stderr.on('data', (d) => (out.stderr += d));
  const done = new Promise((resolveExit) =>
    child.on('exit', (code, signal) => resolveExit({ code, signal, ...out })),
  );
  return { child, out, done };
}

export const runOrvane = (args, env) => startOrvane(args, env).done;

export async function waitFor(check, { timeoutMs = 30000, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/**
 * One HTTP request on a connection of its own. llama-server closes the
 * connection after a streamed answer while announcing keep-alive, so a pooled
 * client (fetch) can race that close with its next request; a fresh
 * connection per request keeps the tests about the engine, not that race.
 * @returns {Promise<{ status: number, headers: Record<string, string>, body: string }>}
 */
export function http(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolveResponse, reject) => {
    const req = request(url, { method, headers, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => resolveResponse({ status: res.statusCode, headers: res.headers, body: text }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

/**
 * The interface's own engine client, bundled from its TypeScript source with
 * the interface's bundler, to talk to the real engine as the page does.
 */
export async function loadEngineClient() {
  const ui = join(repoRoot, 'ui');
  const { rolldown } = await import(pathToFileURL(createRequire(join(ui, 'package.json')).resolve('rolldown')).href);
  const bundle = await rolldown({ input: join(ui, 'core/engine-client.ts'), platform: 'neutral', logLevel: 'silent' });
  const { output } = await bundle.generate({ format: 'esm', inlineDynamicImports: true });
  return import(`data:text/javascript;base64,${Buffer.from(output[0].code).toString('base64')}`);
}

/** The status of the server's /health, or 0 when nothing answers. */
export async function health(port) {
  try {
    return (await http(`http://127.0.0.1:${port}/health`)).status;
  } catch {
    return 0;
  }
}

/** The model ids the server lists at /v1/models. */
export async function servedModels(port) {
  const { status, body } = await http(`http://127.0.0.1:${port}/v1/models`);
  if (status !== 200) throw new Error(`/v1/models answered ${status}`);
  return JSON.parse(body).data.map((m) => m.id);
}
