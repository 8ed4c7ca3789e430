// The engine's command lines, as the host runs them:
//
//   orvane serve --model ID --port N   the stand-in server (server.mjs) on 127.0.0.1:N
//                                      (default 8080) until SIGTERM or POST /__control/shutdown
//   orvane pull ID                     writes the catalog file of ID into the models folder
//
// `pull` resolves the folder as the host does (USERPROFILE, else HOME, then
// ".orvane/models"), writes a small GGUF-headed file under a temporary name in
// pieces and renames it at the end, so the file appears whole, a few seconds
// after the start. Environment:
//
//   ORVANE_STANDIN_PULL_MS=<ms>       how long a pull takes (default 2500)
//   ORVANE_STANDIN_PULL_BYTES=<n>     size of the written file (default 2 MiB)
//   ORVANE_STANDIN_LOG=<file>         one JSON line per run: { argv, cwd }
//
// plus those of server.mjs for `serve`. Exit status 0 on success, 1 on a failure
// (text on standard error), 2 on a usage error.

import fs from "node:fs";
import path from "node:path";
import { start } from "./server.mjs";

const SOURCES_URL = new URL("../../src/commands/ai/model_sources.json", import.meta.url);
const PULL_PIECES = 8;

/** @param {string} message @param {number} [status] */
function fail(message, status = 1) {
  process.stderr.write(`orvane: ${message}\n`);
  process.exit(status);
}

/** @param {string[]} args @param {string} name */
function flag(args, name) {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
}

/** @param {string[]} args */
async function serve(args) {
  const model = flag(args, "--model") ?? "gemma-2b";
  const portText = flag(args, "--port") ?? "8080";
  const port = Number(portText);
  if (!Number.isInteger(port) || port < 0 || port > 65535) fail(`bad port: ${portText}`, 2);
  let engine;
  try {
    engine = await start({ port });
  } catch (err) {
    fail(`cannot listen on 127.0.0.1:${port}: ${err instanceof Error ? err.message : err}`);
    return;
  }
  const stop = () => void engine.close();
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
  process.stdout.write(`engine stand-in serving ${model} on ${engine.url}\n`);
  await engine.closed;
  process.exit(0);
}

function modelsFolder() {
  const home = process.env.USERPROFILE || process.env.HOME;
  if (!home) fail("neither USERPROFILE nor HOME is set");
  return path.join(/** @type {string} */ (home), ".orvane", "models");
}

/** @param {string | undefined} id */
async function pull(id) {
  if (!id) fail("usage: orvane pull ID", 2);
  /** @type {{ models: { id: string, filename: string }[] }} */
  const sources = JSON.parse(fs.readFileSync(SOURCES_URL, "utf8"));
  const entry = sources.models.find((m) => m.id === id);
  if (!entry) fail(`unknown model: ${id}`);
  const filename = /** @type {{ filename: string }} */ (entry).filename;

  const folder = modelsFolder();
  fs.mkdirSync(folder, { recursive: true });
  const target = path.join(folder, filename);
  // Per process, so that two pulls of one model do not write into each other.
  const temp = `${target}.${process.pid}.part`;
  const total = Number(process.env.ORVANE_STANDIN_PULL_BYTES ?? 2 * 1024 * 1024);
  const duration = Number(process.env.ORVANE_STANDIN_PULL_MS ?? 2500);

  const header = Buffer.alloc(Math.min(8, total));
  Buffer.from([0x47, 0x47, 0x55, 0x46, 3, 0, 0, 0]).copy(header); // "GGUF", version 3
  const fd = fs.openSync(temp, "w");
  try {
    fs.writeSync(fd, header);
    const rest = total - header.length;
    for (let i = 0; i < PULL_PIECES; i++) {
      await new Promise((resolve) => setTimeout(resolve, duration / PULL_PIECES));
      const size = Math.floor((rest * (i + 1)) / PULL_PIECES) - Math.floor((rest * i) / PULL_PIECES);
      fs.writeSync(fd, Buffer.alloc(size));
      process.stdout.write(`pulling ${id}: ${Math.round(((i + 1) * 100) / PULL_PIECES)}%\n`);
    }
  } catch (err) {
    fs.closeSync(fd);
    fs.rmSync(temp, { force: true });
    fail(`cannot write ${temp}: ${err instanceof Error ? err.message : err}`);
  }
  fs.closeSync(fd);
  fs.renameSync(temp, target);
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
