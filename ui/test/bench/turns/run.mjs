// What the engine reads again for each question of a chat: the interface's
// own controller and engine client talk to the real llama-server (started by
// `orvane serve` with the tiny generated model), and every request's
// `timings.prompt_n` (the tokens the server read for it) is set against the
// tokens the question added to the conversation (counted with the server's
// own template and tokenizer).
//
//   bench/turns [--baseline REV] [--questions N] [--part turns|speed] [--threads N]
//
// Three chats of N questions (default 10): documents off, documents on (a
// search that finds other excerpts for every question) and one that runs
// past the context's end. With --baseline, the interface of that git
// revision asks the same chats first, for the figures beside today's.
//
// Then the engine's speed through the app: a larger generated model (21 M
// weights, enough work a token for a processor to show) served by `orvane
// serve` with its own thread choices, its answers written through the
// interface's engine client and read straight from the server, against
// llama.cpp's own llama-bench on the same model for every thread count.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { createServer as netServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { IDBFactory } from 'fake-indexeddb';
import { Window } from 'happy-dom';
import { createServer } from 'vite';

import { tinyGguf } from '../../../../tools/tiny-gguf/tiny-gguf.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../../../..');
const { values: options } = parseArgs({
  options: {
    baseline: { type: 'string' },
    questions: { type: 'string', default: '10' },
    part: { type: 'string' },
    threads: { type: 'string' },
  },
});
const QUESTIONS = Number(options.questions);
// The tiny model reads a byte a token; the context holds the two chats that
// fit and is outgrown by the third.
const CONTEXT = 8192;
const ANSWER_TOKENS = 256;
const SYSTEM_PROMPT = 'You answer briefly and plainly.';

const orvane = ['build/release/engine/orvane', 'build/debug/engine/orvane'].map((p) => join(root, p)).find(existsSync);
if (!orvane) {
  console.error('bench/turns: build orvane first (make release)');
  process.exit(1);
}
const llamaServer = execFileSync(join(root, 'engine/build-llama-server.sh'), {
  encoding: 'utf8',
  stdio: ['ignore', 'pipe', 'inherit'],
}).trim();

const home = mkdtempSync(join(tmpdir(), 'orvane-turns-'));
mkdirSync(join(home, '.orvane', 'models'), { recursive: true });
writeFileSync(join(home, '.orvane', 'models', 'tiny.gguf'), tinyGguf());
const env = { ...process.env, HOME: home, ORVANE_LLAMA_SERVER: process.env.ORVANE_LLAMA_SERVER || llamaServer };
delete env.USERPROFILE;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((ok) => {
    const s = netServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

// A fresh server for every chat, so that no chat reads what another left.
// Resolves with its address and what serve said of its choices.
async function serve(model = 'tiny', extra = ['--ctx-size', String(CONTEXT)]) {
  const port = await freePort();
  const args = ['serve', '--model', model, '--port', String(port), ...extra];
  // serve hands over to llama-server: it runs until stopped.
  const child = spawn(orvane, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let said = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => (said += text));
  const base = `http://127.0.0.1:${port}`;
  child.unref();
  for (const deadline = Date.now() + 60_000; Date.now() < deadline; await sleep(50)) {
    if (await fetch(`${base}/health`).then((r) => r.ok, () => false)) {
      child.stderr.destroy();
      return { base, said };
    }
  }
  throw new Error('the engine never came up');
}

const stop = () => execFileSync(orvane, ['stop'], { env, stdio: 'ignore' });
process.on('exit', () => {
  try {
    stop();
  } catch {
    // Nothing left to stop.
  }
});

// The page's globals, for the controller: a document, storage of its own per
// chat, and the host's bridge where documents are on.
const page = new Window({ url: 'orvane://localhost/' });
globalThis.window = page;
globalThis.document = page.document;
globalThis.navigator ??= page.navigator;
globalThis.requestAnimationFrame = (f) => setTimeout(() => f(Date.now()), 16);
globalThis.cancelAnimationFrame = clearTimeout;

class MemoryStorage {
  map = new Map();
  getItem = (k) => this.map.get(k) ?? null;
  setItem = (k, v) => void this.map.set(k, String(v));
  removeItem = (k) => void this.map.delete(k);
}

// Deterministic filler text: words of a fixed generator.
function words(seed, count) {
  let state = seed >>> 0;
  const out = [];
  for (let i = 0; i < count; i++) {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    out.push(['river', 'lamp', 'stone', 'harbour', 'quiet', 'ledger', 'amber', 'north'][state % 8] + (state % 97));
  }
  return out.join(' ');
}

// The host as the documents need it: a folder, and a search that finds five
// other passages for every question.
function documentsHost() {
  let searches = 0;
  const status = {
    folders: [{ path: '/docs', files: 40, indexed: 40, unreadable: [], error: null }],
    files: 40,
    chunks: 400,
    pages: 400,
    indexing: null,
    embedder: { model: 'embedder', installed: false, port: 1, query_prefix: '' },
    full_text_only: true,
  };
  return {
    invoke: async (cmd) => {
      if (cmd === 'document_status') return status;
      if (cmd === 'search_documents') {
        searches++;
        return Array.from({ length: 5 }, (_, i) => ({
          file: `notes-${(searches * 5 + i) % 40}.md`,
          path: `/docs/notes-${(searches * 5 + i) % 40}.md`,
          page: 0,
          heading: `Section ${i}`,
          excerpt: words(searches * 10 + i, 12),
          text: words(searches * 10 + i, 24),
        }));
      }
      return null;
    },
  };
}

const CHATS = [
  { name: 'documents off', documents: false, questionWords: 12 },
  { name: 'documents on', documents: true, questionWords: 12 },
  { name: 'past the context', documents: false, questionWords: 150 },
];

// A request of the bench's own, on a connection of its own: one the
// interface's client left may be closed by the server at any moment.
function post(url, body) {
  return new Promise((ok, fail) => {
    const req = request(url, { method: 'POST', agent: false, headers: { 'Content-Type': 'application/json' } }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => (res.statusCode === 200 ? ok(JSON.parse(text)) : fail(new Error(`${url}: ${res.statusCode} ${text}`))));
    });
    req.on('error', fail);
    req.end(JSON.stringify(body));
  });
}

// The server's prompt for a request, as tokens.
async function promptTokens(base, messages) {
  const { prompt } = await post(`${base}/apply-template`, { messages });
  return (await post(`${base}/tokenize`, { content: prompt })).tokens;
}

// Asks one chat's questions through the controller of the interface at
// `ui`, and returns per question the tokens new and the tokens read.
async function askChat(ui, chat) {
  const { base } = await serve();
  const read = [];
  const sent = [];
  const answers = [];
  const realFetch = globalThis.fetch;
  globalThis.fetch = async (input, init) => {
    const res = await realFetch(input, init);
    if (String(input).endsWith('/v1/chat/completions') && res.ok) {
      sent.push(JSON.parse(init.body).messages);
      read.push(
        res
          .clone()
          .text()
          .then((text) => Number([...text.matchAll(/"prompt_n":(\d+)/g)].at(-1)?.[1] ?? NaN)),
      );
    }
    return res;
  };
  if (chat.documents) window.__ORVANE_INTERNALS__ = documentsHost();
  else delete window.__ORVANE_INTERNALS__;
  try {
    const { EngineClient } = await ui.ssrLoadModule('/core/engine-client.ts');
    const { createController } = await ui.ssrLoadModule('/core/controller/controller.ts');
    const storage = new MemoryStorage();
    storage.setItem('orvane-documents-new-chats', chat.documents ? '1' : '0');
    const controller = createController({
      engine: new EngineClient({ baseURL: base }),
      storage,
      indexedDB: new IDBFactory(),
      window: page,
    });
    controller.start();
    await controller.loaded();
    const a = controller.actions;
    a.onChangeSettings({ temperature: 0, maxTokens: ANSWER_TOKENS, systemPrompt: SYSTEM_PROMPT });
    for (let q = 0; q < QUESTIONS; q++) {
      const before = sent.length;
      a.setInput(`Question ${q + 1}: ${words(q + 1, chat.questionWords)}?`);
      if (!a.onSend()) throw new Error(`question ${q + 1} was not sent`);
      for (const deadline = Date.now() + 120_000; controller.store.get().isStreaming; await sleep(20)) {
        if (Date.now() > deadline) throw new Error(`question ${q + 1} got no answer`);
      }
      if (sent.length === before) throw new Error(`question ${q + 1} reached no engine`);
      const open = controller.store.get().chats[0];
      answers.push(open.messages.at(-1).content);
    }
    controller.stop();
    // Only the request that was answered counts: one refused as too long
    // was never read.
    // New in a question: what it adds to the conversation, the question with
    // the excerpts found for it (wherever the interface puts them), counted
    // on one form of the conversation for every interface: the tokens after
    // the longest opening it shares with the conversation before it and that
    // question's answer, which the server wrote and keeps. The answer itself
    // is not new to the server.
    const lastQuestion = (messages) => {
      const asked = messages.at(-1).content;
      const system = messages[0].role === 'system' ? messages[0].content : '';
      if (!system.startsWith(SYSTEM_PROMPT) || system === SYSTEM_PROMPT) return asked;
      return `${system.slice(SYSTEM_PROMPT.length + 2)}\n\nQuestion: ${asked}`;
    };
    const conversation = [{ role: 'system', content: SYSTEM_PROMPT }];
    const rows = [];
    let previous = [];
    for (let i = 0; i < sent.length; i++) {
      conversation.push({ role: 'user', content: lastQuestion(sent[i]) });
      const whole = await promptTokens(base, conversation);
      let shared = 0;
      while (shared < previous.length && shared < whole.length && previous[shared] === whole[shared]) shared++;
      const tokens = await promptTokens(base, sent[i]);
      rows.push({ total: tokens.length, fresh: whole.length - shared, read: await read[i] });
      conversation.push({ role: 'assistant', content: answers[i] });
      previous = await promptTokens(base, conversation);
    }
    return rows;
  } finally {
    globalThis.fetch = realFetch;
    stop();
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const SPEED_RUNS = 5;
const SPEED_TOKENS = 128;
const PROMPT_TOKENS = 512;

// One answer of SPEED_TOKENS tokens, each run to a prompt of its own (so the
// server reads it whole): the server's timings, and the rate at which the
// tokens reached the caller, from the first to the last.
function speedMessages(run) {
  // The tiny tokenizer reads a byte a token.
  const filler = words(1000 + run, PROMPT_TOKENS).slice(0, PROMPT_TOKENS - 40);
  return [{ role: 'user', content: `${run} ${filler}` }];
}

// Straight from the server: a streamed request read as it arrives.
function direct(base, run) {
  return new Promise((ok, fail) => {
    const body = { model: 'mid', messages: speedMessages(run), stream: true, temperature: 0, max_tokens: SPEED_TOKENS };
    const req = request(`${base}/v1/chat/completions`, { method: 'POST', agent: false, headers: { 'Content-Type': 'application/json' } }, (res) => {
      let first = 0;
      let last = 0;
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => {
        if (d.includes('"content"')) {
          last = performance.now();
          first ||= last;
        }
        text += d;
      });
      res.on('end', () => ok({ first, last, timings: JSON.parse(text.match(/"timings":(\{[^}]*\})/g).at(-1).slice(10)) }));
    });
    req.on('error', fail);
    req.end(JSON.stringify(body));
  });
}

// Through the interface's engine client, as a chat's answer is written.
async function throughClient(ui, base, run) {
  const { EngineClient } = await ui.ssrLoadModule('/core/engine-client.ts');
  const client = new EngineClient({ baseURL: base });
  let timings = null;
  const realFetch = globalThis.fetch;
  globalThis.fetch = async (input, init) => {
    const res = await realFetch(input, init);
    if (String(input).endsWith('/v1/chat/completions') && res.ok) {
      res.clone().text().then((text) => (timings = JSON.parse(text.match(/"timings":(\{[^}]*\})/g).at(-1).slice(10))));
    }
    return res;
  };
  try {
    let first = 0;
    let last = 0;
    await new Promise((ok, fail) => {
      void client.streamChat('mid', speedMessages(run), {
        onToken: () => {
          last = performance.now();
          first ||= last;
        },
        onComplete: ok,
        onError: (e) => fail(new Error(String(e))),
      }, { temperature: 0, maxTokens: SPEED_TOKENS });
    });
    for (let i = 0; i < 100 && !timings; i++) await sleep(10);
    return { first, last, timings };
  } finally {
    globalThis.fetch = realFetch;
  }
}

async function speed(ui) {
  delete window.__ORVANE_INTERNALS__;
  const file = join(home, '.orvane', 'models', 'mid.gguf');
  writeFileSync(file, tinyGguf({ width: 512, layers: 8 }));
  const llamaBench = execFileSync(join(root, 'engine/build-llama-server.sh'), ['--bench'], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'inherit'],
  }).trim();
  // --threads: serve with that many threads for both, against its own choice.
  const { base, said } = await serve('mid', options.threads ? ['--threads', options.threads] : []);
  const chosen = /and (\d+) threads \((\d+) reading\)/.exec(said);
  if (!chosen) throw new Error(`serve did not say its threads: ${said}`);
  const [generation, reading] = [Number(chosen[1]), Number(chosen[2])];
  const rate = (r) => (r.timings.predicted_n - 1) / ((r.last - r.first) / 1000);
  const rows = { direct: [], client: [] };
  try {
    for (let run = 0; run < SPEED_RUNS; run++) {
      rows.direct.push(await direct(base, 2 * run));
      rows.client.push(await throughClient(ui, base, 2 * run + 1));
    }
  } finally {
    stop();
  }
  const counts = [...new Set([1, generation, reading, Number(execFileSync('nproc', { encoding: 'utf8' }))])].sort((a, b) => a - b);
  // Writing is timed after the prompt, as in a chat: at that depth.
  const llamaBenchRuns = (args) =>
    JSON.parse(
      execFileSync(llamaBench, ['-m', file, '-t', counts.join(','), '-r', '3', '-o', 'json', ...args], {
        encoding: 'utf8',
        stdio: ['ignore', 'pipe', 'ignore'],
      }),
    );
  const benched = [
    ...llamaBenchRuns(['-p', String(PROMPT_TOKENS), '-n', '0']),
    ...llamaBenchRuns(['-p', '0', '-n', String(SPEED_TOKENS), '-d', String(PROMPT_TOKENS)]),
  ];
  const benchAt = (threads, prompt) =>
    benched.find((b) => b.n_threads === threads && (prompt ? b.n_prompt > 0 : b.n_gen > 0))?.avg_ts ?? NaN;
  console.log(`\nspeed: a generated model of 21 M weights, ${SPEED_RUNS} answers of ${SPEED_TOKENS} tokens to ${PROMPT_TOKENS}-token prompts`);
  console.log(`  orvane serve chose ${generation} threads to write and ${reading} to read`);
  console.log(`  llama-bench, tokens a second (writing after ${PROMPT_TOKENS} tokens of context):`);
  for (const t of counts) console.log(`    ${String(t).padStart(2)} threads   read ${benchAt(t, true).toFixed(0).padStart(7)}   write ${benchAt(t, false).toFixed(1).padStart(7)}`);
  const written = {
    server: median(rows.direct.map((r) => r.timings.predicted_per_second)),
    direct: median(rows.direct.map(rate)),
    client: median(rows.client.map(rate)),
  };
  const read = median([...rows.direct, ...rows.client].map((r) => r.timings.prompt_per_second));
  const tg = benchAt(generation, false);
  const pp = benchAt(reading, true);
  console.log('  through the app (medians), tokens a second:');
  console.log(`    written, as the server timed it       ${written.server.toFixed(1).padStart(7)}   ${(written.server / tg).toFixed(2)}x llama-bench at ${generation}`);
  console.log(`    written, read straight from the server ${written.direct.toFixed(1).padStart(6)}   ${(written.direct / tg).toFixed(2)}x llama-bench`);
  console.log(`    written, through the interface's client ${written.client.toFixed(1).padStart(5)}   ${(written.client / tg).toFixed(2)}x llama-bench, ${(written.client / written.direct).toFixed(2)}x straight (goal: at least 0.95x)`);
  console.log(`    read, as the server timed it          ${read.toFixed(0).padStart(7)}   ${(read / pp).toFixed(2)}x llama-bench at ${reading}`);
}

// The interface of a revision, with today's packages.
function checkout(rev) {
  const dir = mkdtempSync(join(tmpdir(), 'orvane-turns-ui-'));
  execFileSync('bash', ['-c', `git -C "${root}" archive "${rev}" ui tools src/models | tar -x -C "${dir}"`]);
  symlinkSync(join(root, 'ui', 'node_modules'), join(dir, 'ui', 'node_modules'));
  return dir;
}

async function interfaceAt(dir) {
  return createServer({
    root: join(dir, 'ui'),
    configFile: false,
    logLevel: 'error',
    appType: 'custom',
    server: { middlewareMode: true, hmr: false, ws: false },
  });
}

const ratio = (rows) => {
  const later = rows.slice(1);
  const fresh = later.reduce((n, r) => n + r.fresh, 0);
  return later.reduce((n, r) => n + r.read, 0) / Math.max(1, fresh);
};

const variants = [];
const dirs = [];
try {
  if (options.baseline) {
    const dir = checkout(options.baseline);
    dirs.push(dir);
    variants.push({ name: `baseline (${options.baseline})`, ui: await interfaceAt(dir) });
  }
  variants.push({ name: 'today', ui: await interfaceAt(root) });

  const results = [];
  for (const chat of options.part === 'speed' ? [] : CHATS) {
    for (const variant of variants) {
      const rows = await askChat(variant.ui, chat);
      results.push({ chat: chat.name, variant: variant.name, rows });
      console.log(`\n${chat.name}, ${variant.name}: per request, tokens in it, new in it, read by the server`);
      rows.forEach((r, i) => console.log(`  ${String(i + 1).padStart(2)}  ${String(r.total).padStart(6)}  ${String(r.fresh).padStart(6)}  ${String(r.read).padStart(6)}`));
      console.log(`  read / new over requests 2-${rows.length}: ${ratio(rows).toFixed(2)}x`);
    }
  }
  if (results.length) console.log('\nread / new over questions 2 on (goal: at most 1.3x)');
  for (const chat of results.length ? CHATS : []) {
    const line = variants
      .map((v) => `${v.name} ${ratio(results.find((r) => r.chat === chat.name && r.variant === v.name).rows).toFixed(2)}x`)
      .join('   ');
    console.log(`  ${chat.name.padEnd(18)} ${line}`);
  }
  if (options.part !== 'turns') await speed(variants.at(-1).ui);
} finally {
  for (const v of variants) await v.ui.close();
  for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
  rmSync(home, { recursive: true, force: true });
  page.happyDOM?.close?.();
}
process.exit(0);
