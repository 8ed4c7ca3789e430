// The engine's command lines, as the host runs them:
//
//   orvane serve --model ID --port N [--ctx-size N] [--threads N]
//                [--context-memory full|compact] [--device D] [--gpu-layers N]
//                                      the stand-in server (server.mjs) on 127.0.0.1:N
//                                      (default 8080) until SIGTERM or POST /__control/shutdown;
//                                      the other flags are checked as the engine checks
//                                      them and otherwise ignored
//   orvane pull ID                     writes the catalog file of ID into the models folder
//
// Like the engine, `serve` replaces a stand-in already serving another model
// on the port (asking it to shut down), leaves one serving the same model in
// place and exits 0, and fails on a port held by anything else.
//
// `pull` resolves the folder as the host does (USERPROFILE, else HOME, then
// ".orvane/models"), writes a small GGUF-headed file under a temporary name in
// pieces and renames it at the end, so the file appears whole, a few seconds
// after the start. Like the engine it keeps <id>.pull.json beside it: "running"
// with the bytes so far, then "done" or "failed" with the reason. Environment:
//
//   ORVANE_STANDIN_PULL_MS=<ms>       how long a pull takes (default 2500)
//   ORVANE_STANDIN_PULL_BYTES=<n>     size of the written file (default 2 MiB)
//   ORVANE_STANDIN_PULL_FAIL=<text>   fail halfway with this reason, installing nothing
//   ORVANE_STANDIN_PULL_NO_RECORD=1   keep no <id>.pull.json, as an engine need not
//   ORVANE_STANDIN_LOG=<file>         one JSON line per run: { argv, cwd }
//
// plus those of server.mjs for `serve`. Exit status 0 on success, 1 on a failure
// (text on standard error), 2 on a usage error.

import fs from "node:fs";
import path from "node:path";
import { start } from "./server.mjs";

const CATALOG_URL = new URL("../../src/models/catalog.json", import.meta.url);
const catalog = JSON.parse(fs.readFileSync(CATALOG_URL, "utf8"));
const PULL_PIECES = 8;

/** @param {string} message @param {number} [status] */
function fail(message, status = 1) {
  process.stderr.write(`orvane: ${message}\n`);
  process.exit(status);
}

const SERVE_FLAGS = ["--model", "--port", "--ctx-size", "--threads", "--context-memory", "--device", "--gpu-layers"];

/**
 * The flags of `serve`, each given once with a value. Like the engine, anything
 * else is a usage error, so a host that passes what the engine does not know
 * fails here too.
 * @param {string[]} args
 */
function serveFlags(args) {
  /** @type {Record<string, string>} */
  const flags = {};
  for (let i = 0; i < args.length; i += 2) {
    const [name, value] = [args[i], args[i + 1]];
    if (!SERVE_FLAGS.includes(name) || name in flags || value === undefined) fail(`usage: orvane serve: unexpected ${name}`, 2);
    flags[name] = value;
  }
  for (const name of ["--ctx-size", "--threads"]) {
    if (name in flags && !/^[1-9][0-9]*$/.test(flags[name])) fail(`bad ${name}: ${flags[name]}`, 2);
  }
  const memory = flags["--context-memory"];
  if (memory !== undefined && memory !== "full" && memory !== "compact") fail(`bad --context-memory: ${memory}`, 2);
  const layers = flags["--gpu-layers"];
  if (layers !== undefined && !/^(auto|0|[1-9][0-9]{0,2})$/.test(layers)) fail(`bad --gpu-layers: ${layers}`, 2);
  if (flags["--device"] === "") fail("bad --device: empty", 2);
  return flags;
}

/** @param {string[]} args */
async function serve(args) {
  const flags = serveFlags(args);
  const model = flags["--model"] ?? catalog.default_model;
  const portText = flags["--port"] ?? String(catalog.engine_port);
  const port = Number(portText);
  if (!Number.isInteger(port) || port < 0 || port > 65535) fail(`bad port: ${portText}`, 2);
  let engine;
  for (let attempt = 0; !engine; attempt++) {
    try {
      engine = await start({ port, model });
    } catch (err) {
      const served = attempt < 50 && port !== 0 ? await servedBy(port) : undefined;
      if (served === model) {
        process.stdout.write(`engine stand-in: ${model} is already served on port ${port}\n`);
        process.exit(0);
      }
      if (served === undefined) {
        fail(`cannot listen on 127.0.0.1:${port}: ${err instanceof Error ? err.message : err}`);
        return;
      }
      // Another stand-in serving another model: ours to replace.
      if (served !== null) await fetch(`http://127.0.0.1:${port}/__control/shutdown`, { method: "POST" }).catch(() => {});
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
  const stop = () => void engine.close();
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
  process.stdout.write(`engine stand-in serving ${model} on ${engine.url}\n`);
  await engine.closed;
  process.exit(0);
}

/**
 * The model a stand-in on the port serves; null while one is shutting down;
 * undefined when what holds the port is not a stand-in.
 * @param {number} port
 */
async function servedBy(port) {
  try {
    const res = await fetch(`http://127.0.0.1:${port}/v1/models`, { signal: AbortSignal.timeout(1500) });
    const body = /** @type {any} */ (await res.json());
    const entry = body?.data?.[0];
    return entry?.owned_by === "standin" && typeof entry.id === "string" ? entry.id : undefined;
  } catch (err) {
    // Refused: the old one has just gone.
    return /** @type {any} */ (err)?.cause?.code === "ECONNREFUSED" ? null : undefined;
  }
}

function modelsFolder() {
  const home = process.env.USERPROFILE || process.env.HOME;
  if (!home) fail("neither USERPROFILE nor HOME is set");
  return path.join(/** @type {string} */ (home), ".orvane", "models");
}

/** Writes the pull's record whole, as the engine does. @param {string} file @param {object} record */
function writeRecord(file, record) {
  if (process.env.ORVANE_STANDIN_PULL_NO_RECORD === "1") return;
  const temp = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(temp, JSON.stringify({ ...record, error: record.error ?? null, pid: process.pid, updated: Date.now() }) + "\n");
  fs.renameSync(temp, file);
}

/** @param {string | undefined} id */
async function pull(id) {
  if (!id) fail("usage: orvane pull ID", 2);
  const folder = modelsFolder();
  fs.mkdirSync(folder, { recursive: true });
  const recordFile = path.join(folder, `${id}.pull.json`);
  const total = Number(process.env.ORVANE_STANDIN_PULL_BYTES ?? 2 * 1024 * 1024);
  let received = 0;
  /** @param {string} message */
  const failPull = (message) => {
    writeRecord(recordFile, { model: id, state: "failed", received, total, error: message });
    fail(message);
  };

  /** @type {{ models: { id: string, filename: string }[] }} */
  const entry = catalog.models.find((m) => m.id === id);
  if (!entry) failPull(`unknown model: ${id}`);
  const filename = /** @type {{ filename: string }} */ (entry).filename;

  const target = path.join(folder, filename);
  // Per process, so that two pulls of one model do not write into each other.
  const temp = `${target}.${process.pid}.part`;
  const duration = Number(process.env.ORVANE_STANDIN_PULL_MS ?? 2500);
  const failure = process.env.ORVANE_STANDIN_PULL_FAIL;
  writeRecord(recordFile, { model: id, state: "running", received, total });

  const header = Buffer.alloc(Math.min(8, total));
  Buffer.from([0x47, 0x47, 0x55, 0x46, 3, 0, 0, 0]).copy(header); // "GGUF", version 3
  const fd = fs.openSync(temp, "w");
  try {
    fs.writeSync(fd, header);
    received = header.length;
    const rest = total - header.length;
    for (let i = 0; i < PULL_PIECES; i++) {
      await new Promise((resolve) => setTimeout(resolve, duration / PULL_PIECES));
      if (failure && i === PULL_PIECES / 2) throw new Error(failure);
      const size = Math.floor((rest * (i + 1)) / PULL_PIECES) - Math.floor((rest * i) / PULL_PIECES);
      fs.writeSync(fd, Buffer.alloc(size));
      received += size;
      writeRecord(recordFile, { model: id, state: "running", received, total });
      process.stdout.write(`pulling ${id}: ${Math.round(((i + 1) * 100) / PULL_PIECES)}%\n`);
    }
  } catch (err) {
    fs.closeSync(fd);
    fs.rmSync(temp, { force: true });
    failPull(failure ?? `cannot write ${temp}: ${err instanceof Error ? err.message : err}`);
  }
  fs.closeSync(fd);
  fs.renameSync(temp, target);
  writeRecord(recordFile, { model: id, state: "done", received: total, total });
  process.stdout.write(`pulled ${id} into ${target}\n`);
}

const [command, ...rest] = process.argv.slice(2);
if (process.env.ORVANE_STANDIN_LOG) {
  try {
    fs.appendFileSync(process.env.ORVANE_STANDIN_LOG, JSON.stringify({ argv: process.argv.slice(2), cwd: process.cwd() }) + "\n");
  } catch {
    // The log only helps tests look in; it never stops the command.
  }
}
if (command === "serve") await serve(rest);
else if (command === "pull") await pull(rest[0]);
else fail("usage: orvane serve --model ID --port N | orvane pull ID", 2);
