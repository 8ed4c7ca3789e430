// Engine stand-in: a loopback HTTP server that answers like the local engine
// (`GET /health`, `GET /v1/models` naming the served model, streamed
// `POST /v1/chat/completions`) so that the interface
// and the host can be tested without a model. Dependency-free Node ESM.
//
// Programmatic use (vitest, playwright, node:test):
//
//   import { start } from "<repo>/tools/engine-standin/server.mjs";
//   const engine = await start({ port: 0, model: "gemma-2b", script: { chat: { pieces: ["Hel", "lo"] } } });
//   engine.url          // "http://127.0.0.1:<port>", no trailing slash
//   engine.port         // the bound port (port 0 picks a free one)
//   engine.model        // the model /v1/models names ("gemma-2b" unless given)
//   engine.requests     // every request seen, oldest first: { method, path, headers, body }
//                       // (body is the raw text as received; /__control requests are not recorded)
//   engine.setScript(s) // replace the script; restarts the health load delay, refills the queue
//   await engine.close()
//
// Command line: `tools/engine-standin/orvane serve --model ID --port N` and
// `orvane pull ID` (see cli.mjs). To let a host start it as `orvane`, link to
// that file (a symbolic link keeps its sibling modules reachable).
//
// Script (all members optional), chosen per run and, through `queue`, per request:
//
//   {
//     health: { loadDelayMs, status, delayMs },
//       // 503 for loadDelayMs after the script was set, then `status` (200);
//       // every answer waits delayMs first (a slow health)
//     model: "llama-3.2-1b",   // the model /v1/models names instead of the one served
//                              // (null: /v1/models answers 404, as an engine without it)
//     context: 2000,           // refuse, as llama-server does (400), a chat request of
//                              // this many tokens or more: one token per character
//                              // of message text plus 4 per message
//     chat: ChatBehaviour,     // how every chat request is answered ...
//     queue: [ChatBehaviour],  // ... unless this holds one: the next request takes the first
//   }
//
// ChatBehaviour (see the typedef below): answer text or pieces, delay per write,
// byte split positions, a slow first write, CRLF line ends, one-piece JSON, a non-2xx status with a
// text body, no [DONE], lines after [DONE], "data:" without the space, event/id/
// comment lines, a cut connection, a stream that goes silent, raw lines.
// `renderChat(behaviour)` returns the exact writes the server makes, so a test
// can pick split positions inside them.
//
// Control from another process, on the same port (no CORS needed from Node):
//
//   PUT    /__control/script    body: a script as JSON   → 204
//   GET    /__control/requests  → 200, the recorded requests as JSON
//   DELETE /__control/requests  → 204, forgets them
//   POST   /__control/shutdown  → 204, then the server closes (the CLI process exits)
//
// and, for a stand-in started by someone else (a host), the environment:
//
//   ORVANE_STANDIN_SCRIPT=<file>   a script as JSON; read at start and again
//                                  whenever the file's modification time changes
//   ORVANE_STANDIN_ORIGINS=<a,b>   further origins allowed by CORS
//
// CORS: the app's origins (orvane://localhost on Linux, http://orvane.localhost
// on Windows) and every http origin on 127.0.0.1,
// localhost or [::1] (the pages tests serve) are echoed back; preflights allow
// Content-Type.

import http from "node:http";
import fs from "node:fs";

// The model a start serves when none is named: the catalog's default.
const DEFAULT_MODEL = JSON.parse(fs.readFileSync(new URL("../../src/models/catalog.json", import.meta.url), "utf8")).default_model;

/**
 * @typedef {object} HealthBehaviour
 * @property {number} [loadDelayMs] answer 503 for this long after the script was set
 * @property {number} [status] status once loaded (default 200)
 * @property {number} [delayMs] wait this long before every health answer
 */

/**
 * @typedef {object} ChatBehaviour
 * @property {string} [answer] the answer; streamed word by word unless `pieces` is given
 * @property {string[]} [pieces] the content increments, one chunk each
 * @property {number} [status] a non-2xx status answers with `body` as text/plain
 * @property {string} [body] the text body of a non-2xx answer
 * @property {boolean} [json] answer in one piece, Content-Type application/json
 * @property {boolean} [crlf] end lines with CR LF instead of LF
 * @property {boolean} [noDone] end the stream without "data: [DONE]"
 * @property {string[]} [afterDone] content increments written after "[DONE]"
 * @property {boolean} [noSpace] write content chunks as "data:{...}", without the space
 * @property {boolean} [extraLines] put event, id and comment lines before each content chunk
 * @property {string} [tail] a content increment written last, without a line end
 * @property {string[]} [lines] raw lines replacing the whole generated stream (line ends added)
 * @property {number[]} [splitAt] byte offsets into the whole body: the writes are cut there instead of per line
 * @property {number} [pieceDelayMs] wait before every write after the first (default 10)
 * @property {number} [firstDelayMs] wait this long after the headers before the first write, as a
 *   model reading a long conversation does before its first token
 * @property {number} [cutAfter] destroy the connection after this many writes
 * @property {number} [stallAfter] after this many writes (0: right after the headers) send nothing
 *   more and keep the connection open until the client goes, as a frozen engine does
 */

/**
 * @typedef {object} Script
 * @property {HealthBehaviour} [health]
 * @property {string | null} [model]
 * @property {number} [context]
 * @property {ChatBehaviour} [chat]
 * @property {ChatBehaviour[]} [queue]
 */

/**
 * @typedef {object} RecordedRequest
 * @property {string} method
 * @property {string} path
 * @property {Record<string, string | string[] | undefined>} headers
 * @property {string} body
 * @property {boolean} [clientLeft] the client closed the connection before the answer ended (chat requests)
 */

/**
 * @typedef {object} StandIn
 * @property {string} url
 * @property {number} port
 * @property {string} model
 * @property {RecordedRequest[]} requests
 * @property {(script: Script) => void} setScript
 * @property {() => Promise<void>} close
 * @property {Promise<void>} closed resolves once the server has closed, however it was asked to
 */

const DEFAULT_ANSWER = "Hello from the engine stand-in.";
const DEFAULT_PIECE_DELAY_MS = 10;
const APP_ORIGINS = ["orvane://localhost", "http://orvane.localhost"];
const LOOPBACK_ORIGIN = /^http:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d+)?$/;

// The same behaviour renders to the same bytes (the time is whole seconds of
// fixed width), so split positions a test computes from renderChat() hold.
/** @param {object} choice */
function chunkLine(choice, prefix = "data: ") {
  return (
    prefix +
    JSON.stringify({
      id: "chatcmpl-standin",
      object: "chat.completion.chunk",
      created: Math.floor(Date.now() / 1000),
      model: "standin",
      choices: [{ index: 0, ...choice }],
    })
  );
}

/** @param {string} text */
function contentLine(text, prefix = "data: ") {
  return chunkLine({ delta: { content: text }, finish_reason: null }, prefix);
}

/** @param {ChatBehaviour} b */
function piecesOf(b) {
  if (b.pieces) return b.pieces;
  return (b.answer ?? DEFAULT_ANSWER).match(/\s*\S+\s*/g) ?? [];
}

/**
 * The writes a streamed answer is made of, as the server sends them.
 * @param {ChatBehaviour} b
 * @returns {Buffer[]}
 */
export function renderChat(b) {
  const eol = b.crlf ? "\r\n" : "\n";
  /** @type {string[]} */
  let writes;
  if (b.lines) {
    writes = b.lines.map((line) => line + eol);
  } else {
    // Like common OpenAI-compatible servers: every event is one data line and
    // a blank line, and one write.
    const event = (/** @type {string} */ line) => line + eol + eol;
    writes = [event(chunkLine({ delta: { role: "assistant" }, finish_reason: null }))];
    piecesOf(b).forEach((piece, i) => {
      const extra = b.extraLines ? `event: message${eol}id: ${i + 1}${eol}: keep-alive${eol}` : "";
      writes.push(extra + event(contentLine(piece, b.noSpace ? "data:" : "data: ")));
    });
    writes.push(event(chunkLine({ delta: {}, finish_reason: "stop" })));
    if (!b.noDone) writes.push(event("data: [DONE]"));
    for (const piece of b.afterDone ?? []) writes.push(event(contentLine(piece)));
    if (b.tail !== undefined) writes.push(contentLine(b.tail));
  }
  const buffers = writes.map((w) => Buffer.from(w, "utf8"));
  if (!b.splitAt) return buffers;
  const whole = Buffer.concat(buffers);
  const cuts = [...new Set(b.splitAt)].filter((n) => n > 0 && n < whole.length).sort((x, y) => x - y);
  const parts = [];
  let from = 0;
  for (const cut of [...cuts, whole.length]) {
    parts.push(whole.subarray(from, cut));
    from = cut;
  }
  return parts;
}

/** @param {number} ms */
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** @param {string} file */
function readScriptFile(file) {
  try {
    return /** @type {Script} */ (JSON.parse(fs.readFileSync(file, "utf8")));
  } catch (err) {
    console.error(`engine stand-in: cannot read script ${file}: ${err}`);
    return undefined;
  }
}

/**
 * @param {{ port?: number, host?: string, model?: string, script?: Script, origins?: string[], scriptFile?: string }} [options]
 *   `scriptFile` defaults to $ORVANE_STANDIN_SCRIPT, `origins` to $ORVANE_STANDIN_ORIGINS.
 * @returns {Promise<StandIn>}
 */
export async function start(options = {}) {
  const model = options.model ?? DEFAULT_MODEL;
  const scriptFile = options.scriptFile ?? process.env.ORVANE_STANDIN_SCRIPT;
  const extraOrigins =
    options.origins ?? (process.env.ORVANE_STANDIN_ORIGINS ?? "").split(",").filter((o) => o !== "");

  /** @type {Script} */
  let script = {};
  /** @type {ChatBehaviour[]} */
  let queue = [];
  let scriptSetAt = 0;
  let scriptFileMtime = -1;
  /** @type {RecordedRequest[]} */
  const requests = [];
  /** @type {Set<import("node:net").Socket>} */
  const sockets = new Set();

  /** @param {Script} next */
  function setScript(next) {
    script = next ?? {};
    queue = [...(script.queue ?? [])];
    scriptSetAt = Date.now();
  }

  function refreshFromFile() {
    if (!scriptFile) return;
    let mtime;
    try {
      mtime = fs.statSync(scriptFile).mtimeMs;
    } catch {
      return;
    }
    if (mtime === scriptFileMtime) return;
    scriptFileMtime = mtime;
    const fromFile = readScriptFile(scriptFile);
    if (fromFile) setScript(fromFile);
  }

  setScript(options.script ?? {});
  refreshFromFile();

  /** @param {string | undefined} origin */
  function originAllowed(origin) {
    return origin !== undefined && (APP_ORIGINS.includes(origin) || LOOPBACK_ORIGIN.test(origin) || extraOrigins.includes(origin));
  }

  /** @param {http.ServerResponse} res @param {number} status @param {string} contentType @param {string} body */
  function send(res, status, contentType, body) {
    res.writeHead(status, { "Content-Type": contentType, "Content-Length": Buffer.byteLength(body) });
    res.end(body);
  }

  /** @param {http.ServerResponse} res */
  async function answerHealth(res) {
    const h = script.health ?? {};
    if (h.delayMs) await sleep(h.delayMs);
    if (res.destroyed) return;
    if (Date.now() - scriptSetAt < (h.loadDelayMs ?? 0)) {
      send(res, 503, "application/json", JSON.stringify({ error: { code: 503, message: "Loading model" } }));
      return;
    }
    const status = h.status ?? 200;
    send(res, status, "application/json", JSON.stringify({ status: status < 300 ? "ok" : "error" }));
  }

  /** @param {string} body */
  function promptTokens(body) {
    try {
      const messages = /** @type {{ content?: unknown }[]} */ (JSON.parse(body).messages ?? []);
      return messages.reduce((n, m) => n + String(m.content ?? "").length + 4, 0);
    } catch {
      return 0;
    }
  }

  /** @param {http.ServerResponse} res @param {string} body */
  async function answerChat(res, body) {
    const tokens = promptTokens(body);
    if (script.context !== undefined && tokens >= script.context) {
      const message = `request (${tokens} tokens) exceeds the available context size (${script.context} tokens), try increasing it`;
      const error = { code: 400, message, type: "exceed_context_size_error", n_prompt_tokens: tokens, n_ctx: script.context };
      send(res, 400, "application/json; charset=utf-8", JSON.stringify({ error }));
      return;
    }
    const b = queue.shift() ?? script.chat ?? {};
    if (b.status !== undefined && (b.status < 200 || b.status > 299)) {
      send(res, b.status, "text/plain; charset=utf-8", b.body ?? "internal error");
      return;
    }
    if (b.json) {
      const text = b.pieces ? b.pieces.join("") : (b.answer ?? DEFAULT_ANSWER);
      const body = JSON.stringify({
        id: "chatcmpl-standin",
        object: "chat.completion",
        created: Math.floor(Date.now() / 1000),
        model: "standin",
        choices: [{ index: 0, message: { role: "assistant", content: text }, finish_reason: "stop" }],
      });
      send(res, b.status ?? 200, "application/json; charset=utf-8", body);
      return;
    }
    res.writeHead(b.status ?? 200, {
      "Content-Type": "text/event-stream",
      "Cache-Control": "no-cache",
      Connection: "keep-alive",
    });
    res.flushHeaders();
    const writes = renderChat(b);
    const delay = b.pieceDelayMs ?? DEFAULT_PIECE_DELAY_MS;
    const stall = () => new Promise((resolve) => res.once("close", resolve));
    if (b.stallAfter === 0) return stall();
    if (b.firstDelayMs) await sleep(b.firstDelayMs);
    for (let i = 0; i < writes.length; i++) {
      if (i > 0 && delay > 0) await sleep(delay);
      if (res.destroyed) return;
      res.write(writes[i]);
      if (b.cutAfter !== undefined && i + 1 >= b.cutAfter) {
        // Let the piece leave before the connection goes, as a crashing engine's would.
        await sleep(Math.max(delay, 20));
        res.socket?.destroy();
        return;
      }
      if (b.stallAfter !== undefined && i + 1 >= b.stallAfter) return stall();
    }
    res.end();
  }

  /** @type {() => void} */
  let shutdown = () => {};

  /** @param {http.IncomingMessage} req @param {http.ServerResponse} res @param {string} path @param {string} body */
  function control(req, res, path, body) {
    if (path === "/__control/script" && (req.method === "PUT" || req.method === "POST")) {
      try {
        setScript(JSON.parse(body || "{}"));
      } catch (err) {
        send(res, 400, "text/plain; charset=utf-8", `bad script: ${err}`);
        return;
      }
      res.writeHead(204).end();
    } else if (path === "/__control/requests" && req.method === "GET") {
      send(res, 200, "application/json", JSON.stringify(requests));
    } else if (path === "/__control/requests" && req.method === "DELETE") {
      requests.length = 0;
      res.writeHead(204).end();
    } else if (path === "/__control/shutdown" && req.method === "POST") {
      res.writeHead(204).end(() => shutdown());
    } else {
      send(res, 404, "text/plain; charset=utf-8", "unknown control request");
    }
  }

  const server = http.createServer((req, res) => {
    /** @type {Buffer[]} */
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks).toString("utf8");
      const path = (req.url ?? "/").split("?")[0] ?? "/";
      const origin = req.headers.origin;
      if (originAllowed(origin)) {
        res.setHeader("Access-Control-Allow-Origin", /** @type {string} */ (origin));
        res.setHeader("Vary", "Origin");
      }
      if (path.startsWith("/__control/")) {
        control(req, res, path, body);
        return;
      }
      refreshFromFile();
      /** @type {RecordedRequest} */
      const recorded = { method: req.method ?? "", path, headers: { ...req.headers }, body };
      requests.push(recorded);
      if (req.method === "OPTIONS") {
        res.writeHead(204, {
          "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
          "Access-Control-Allow-Headers": "Content-Type",
          "Access-Control-Max-Age": "600",
        });
        res.end();
      } else if (req.method === "GET" && path === "/health") {
        void answerHealth(res);
      } else if (req.method === "GET" && path === "/v1/models") {
        // As llama-server lists its model under the alias it was given.
        const listed = script.model === undefined ? model : script.model;
        if (listed === null) send(res, 404, "application/json", JSON.stringify({ error: { code: 404, message: "File Not Found" } }));
        else send(res, 200, "application/json", JSON.stringify({ object: "list", data: [{ id: listed, object: "model", owned_by: "standin" }] }));
      } else if (req.method === "POST" && path === "/v1/chat/completions") {
        recorded.clientLeft = false;
        // As an engine stops writing once the client has gone.
        res.on("close", () => {
          if (!res.writableFinished) recorded.clientLeft = true;
        });
        void answerChat(res, body);
      } else {
        send(res, 404, "application/json", JSON.stringify({ error: { code: 404, message: "File Not Found" } }));
      }
    });
  });
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });

  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(options.port ?? 0, options.host ?? "127.0.0.1", () => resolve(undefined));
  });
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;

  /** @type {Promise<void>} */
  const closed = new Promise((resolve) => server.once("close", () => resolve()));
  let closing = false;
  const close = async () => {
    if (!closing) {
      closing = true;
      server.close();
      for (const socket of sockets) socket.destroy();
    }
    await closed;
  };
  shutdown = () => void close();

  return { url: `http://127.0.0.1:${port}`, port, model, requests, setScript, close, closed };
}
