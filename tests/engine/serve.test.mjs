// `orvane serve` against the real llama-server, with a tiny generated model.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { tinyGguf } from '../../tools/tiny-gguf/tiny-gguf.mjs';
import {
  catalogEntry,
  engineEnv,
  freePort,
  health,
  http,
  llamaServerPath,
  loadEngineClient,
  runOrvane,
  servedModels,
  startOrvane,
  tempHome,
  waitFor,
} from './helpers.mjs';

const model = tinyGguf();
const APP_ORIGIN = 'orvane://localhost';

/** Serves `id` from a home whose models folder holds `files`; stopped after the test. */
async function serve(t, id, files, extra = [], moreEnv = {}) {
  const { home, models } = tempHome(t);
  for (const [name, bytes] of Object.entries(files)) writeFileSync(join(models, name), bytes);
  const port = await freePort();
  const env = engineEnv(home, { ORVANE_LLAMA_SERVER: llamaServerPath(), ...moreEnv });
  const run = startOrvane(['serve', '--model', id, '--port', String(port), ...extra], env);
  t.after(() => run.child.kill('SIGKILL'));
  let exited;
  run.done.then((result) => (exited = result));
  await waitFor(
    async () => {
      if (exited) throw new Error(`orvane serve exited early: ${JSON.stringify(exited)}`);
      const status = await health(port);
      return status >= 200 && status < 300;
    },
    { what: '/health' },
  );
  return { port, env, run, home };
}

/** The interface's exact chat request, read as server-sent events. */
async function chat(port, id, { max_tokens = 2048, origin = APP_ORIGIN } = {}) {
  const response = await http(`http://localhost:${port}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: origin },
    body: JSON.stringify({
      model: id,
      messages: [
        { role: 'user', content: 'Hello there' },
        { role: 'assistant', content: 'Hi.' },
        { role: 'user', content: 'Say something.' },
      ],
      stream: true,
      temperature: 0.7,
      max_tokens,
    }),
  });
  const data = response.body
    .split(/\r?\n/)
    .filter((line) => line.startsWith('data: '))
    .map((line) => line.slice(6));
  return { response, data };
}

describe('orvane serve', () => {
  const served = [
    { name: 'a catalog id, from the catalog file name', id: 'gemma-2b', file: catalogEntry('gemma-2b').filename },
    { name: 'a custom id, from <id>.gguf in any letter case', id: 'MyModel', file: 'MyModel.GGUF' },
  ];
  for (const { name, id, file } of served) {
    it(`serves ${name} and streams role, content, finish and [DONE]`, async (t) => {
      const { port } = await serve(t, id, { [file]: model });
      const { response, data } = await chat(port, id);
      assert.equal(response.status, 200);
      assert.match(response.headers['content-type'], /text\/event-stream/);
      assert.equal(data.at(-1), '[DONE]');
      const chunks = data.slice(0, -1).map((d) => JSON.parse(d));
      const deltas = chunks.map((c) => c.choices[0]?.delta ?? {});
      assert.equal(deltas[0].role, 'assistant');
      const content = deltas.map((d) => d.content ?? '').join('');
      assert.ok(content.length > 0, 'the answer has text');
      const finish = chunks.map((c) => c.choices[0]?.finish_reason).filter(Boolean);
      assert.deepEqual(finish, ['length'], 'one finish chunk; the tiny model never stops early');
      assert.equal(response.headers['access-control-allow-origin'], APP_ORIGIN);
    });
  }

  it('lets only the interface origin read answers across origins', async (t) => {
    const { port } = await serve(t, 'gemma-2b', { [catalogEntry('gemma-2b').filename]: model });
    const cases = [
      { origin: APP_ORIGIN, allowed: true },
      { origin: 'https://example.com', allowed: false },
      { origin: 'http://localhost:5173', allowed: false },
      { origin: 'null', allowed: false },
    ];
    for (const { origin, allowed } of cases) {
      const preflight = await http(`http://127.0.0.1:${port}/v1/chat/completions`, {
        method: 'OPTIONS',
        headers: {
          Origin: origin,
          'Access-Control-Request-Method': 'POST',
          'Access-Control-Request-Headers': 'content-type',
        },
      });
      const granted = preflight.headers['access-control-allow-origin'];
      assert.equal(granted === origin || granted === '*', allowed, `preflight from ${origin}: ${granted}`);
      const { response } = await chat(port, 'gemma-2b', { origin, max_tokens: 4 });
      const answered = response.headers['access-control-allow-origin'];
      assert.equal(answered === origin || answered === '*', allowed, `answer to ${origin}: ${answered}`);
    }
  });

  it('replaces the server it left on the port when another model is asked for', async (t) => {
    const files = { [catalogEntry('gemma-2b').filename]: model, [catalogEntry('llama-3.2-1b').filename]: model };
    const first = await serve(t, 'gemma-2b', files);
    const firstExit = first.run.done;
    assert.deepEqual(await servedModels(first.port), ['gemma-2b']);

    // The same model again changes nothing.
    const again = await runOrvane(['serve', '--model', 'gemma-2b', '--port', String(first.port)], first.env);
    assert.equal(again.code, 0, again.stderr);
    assert.equal(first.run.child.exitCode, null, 'the first server is still running');

    const second = startOrvane(['serve', '--model', 'llama-3.2-1b', '--port', String(first.port)], first.env);
    t.after(() => second.child.kill('SIGKILL'));
    await firstExit; // the first server's process is gone
    await waitFor(async () => (await health(first.port)) === 200, { what: 'the second server' });
    assert.deepEqual(await servedModels(first.port), ['llama-3.2-1b']);
    const { response, data } = await chat(first.port, 'llama-3.2-1b', { max_tokens: 4 });
    assert.equal(response.status, 200);
    assert.equal(data.at(-1), '[DONE]');
  });

  it('leaves a port held by another program alone and says so', async (t) => {
    const { home, models } = tempHome(t);
    writeFileSync(join(models, catalogEntry('gemma-2b').filename), model);
    const stranger = createServer((req, res) => res.end('stranger'));
    await new Promise((resolve) => stranger.listen(0, '127.0.0.1', resolve));
    t.after(() => stranger.close());
    const port = stranger.address().port;
    const env = engineEnv(home, { ORVANE_LLAMA_SERVER: llamaServerPath() });
    const result = await runOrvane(['serve', '--model', 'gemma-2b', '--port', String(port)], env);
    assert.equal(result.code, 1);
    assert.match(result.stderr, new RegExp(`port ${port} is in use by another program.*left alone`));
    assert.equal((await http(`http://127.0.0.1:${port}/`)).body, 'stranger');
  });

  it('serves with the context size, thread count and context memory it is given', async (t) => {
    // Heads of 32 values divide into 8-bit blocks.
    const { port, run, home } = await serve(
      t, 'gemma-2b', { [catalogEntry('gemma-2b').filename]: tinyGguf({ heads: 2 }) },
      ['--ctx-size', '512', '--threads', '1', '--context-memory', 'compact'],
      // The cache's types are said at this level.
      { LLAMA_ARG_LOG_VERBOSITY: '4' },
    );
    const props = JSON.parse((await http(`http://127.0.0.1:${port}/props`)).body);
    assert.equal(props.default_generation_settings.n_ctx, 512);
    assert.match(run.out.stderr, /with a context of 512 tokens \(8-bit\) and 1 threads/);
    // The server's own account of the cache it made: in serve's output where
    // the server took its place, else in its log.
    const log = join(home, '.orvane', `serve-${port}.log`);
    const said = run.out.stderr + (existsSync(log) ? readFileSync(log, 'utf8') : '');
    assert.match(said, /K \(q8_0\).*V \(q8_0\)/);
  });

  it('keeps a context in full precision where the heads cannot take 8-bit blocks, and still serves', async (t) => {
    // Heads of 16: the server would refuse to start with an 8-bit context.
    const { port, run } = await serve(t, 'gemma-2b', { [catalogEntry('gemma-2b').filename]: model }, [
      '--ctx-size', '512', '--context-memory', 'compact',
    ]);
    assert.match(run.out.stderr, /gemma-2b keeps its context in full precision/);
    assert.match(run.out.stderr, /with a context of 512 tokens and/);
    assert.equal(await health(port), 200);
  });

  it("answers a conversation longer than its context through the interface's client", async (t) => {
    const { port } = await serve(t, 'gemma-2b', { [catalogEntry('gemma-2b').filename]: model });
    // 24,000 words in 40 turns, far beyond the context.
    const conversation = Array.from({ length: 40 }, (_, i) => ({
      role: i % 2 === 0 ? 'user' : 'assistant',
      content: `Turn ${i}: ${'the sea is wide and deep '.repeat(100)}`,
    }));
    conversation.push({ role: 'user', content: 'And the sky?' });
    const whole = await http(`http://127.0.0.1:${port}/v1/chat/completions`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ model: 'gemma-2b', messages: conversation, stream: true, max_tokens: 16 }),
    });
    assert.equal(whole.status, 400, 'the whole conversation does not fit');
    assert.match(whole.body, /exceeds the available context size/);

    const { EngineClient } = await loadEngineClient();
    const client = new EngineClient({ baseURL: `http://127.0.0.1:${port}` });
    const outcome = await new Promise((resolve) => {
      let text = '';
      void client.streamChat('gemma-2b', conversation, {
        onToken: (piece) => (text += piece),
        onComplete: () => resolve({ text }),
        onError: (error) => resolve({ error }),
      });
    });
    assert.equal(outcome.error, undefined);
    assert.ok(outcome.text.length > 0, 'the answer has text');
  });

  it('refuses to serve what is not there, with a message naming it', async (t) => {
    const { home, models } = tempHome(t);
    writeFileSync(join(models, 'empty.gguf'), '');
    const env = engineEnv(home, { ORVANE_LLAMA_SERVER: llamaServerPath() });
    const cases = [
      { id: 'gemma-2b', message: /gemma-2b.*not installed.*gemma-2-2b-it-Q4_K_M\.gguf.*orvane pull gemma-2b/ },
      { id: 'empty', message: /'empty' is not installed: no empty\.gguf/ },
      { id: '../models/empty', message: /not a model id/ },
      { id: '', message: /model id is empty/ },
    ];
    for (const { id, message } of cases) {
      const result = await runOrvane(['serve', '--model', id, '--port', String(await freePort())], env);
      assert.equal(result.code, 1, `exit status for '${id}'`);
      assert.match(result.stderr, message);
    }
  });

  it('answers --help and -h with the usage, of the program or of the command, and status 0', async (t) => {
    const { home } = tempHome(t);
    const env = engineEnv(home);
    for (const [args, first, lines] of [
      [['--help'], 'usage: orvane serve --model ID --port N', 10],
      [['-h'], 'usage: orvane serve --model ID --port N', 10],
      [['serve', '--help'], 'usage: orvane serve --model ID --port N', 2],
      [['serve', '--model', 'gemma-2b', '-h'], 'usage: orvane serve --model ID --port N', 2],
      [['devices', '--help'], 'usage: orvane devices [--json]', 1],
      [['pull', '--help'], 'usage: orvane pull ID', 1],
      [['stop', '-h'], 'usage: orvane stop', 1],
      [['worker', '--help'], 'usage: orvane worker [--host ADDR] --port N', 1],
      [['index', '--help'], 'usage: orvane index [--add FOLDER]... [--rebuild] [--text-only]', 2],
      [['search', '-h'], 'usage: orvane search QUESTION [--limit N] [--text-only]', 2],
    ]) {
      const result = await runOrvane(args, env);
      assert.equal(result.code, 0, args.join(' '));
      const printed = result.stdout.trimEnd().split('\n');
      assert.ok(printed[0].startsWith(first), `${args.join(' ')}: ${printed[0]}`);
      assert.equal(printed.length, lines, args.join(' '));
      assert.equal(result.stderr, '', args.join(' '));
    }
  });

  it('rejects malformed command lines with the usage text', async (t) => {
    const { home } = tempHome(t);
    const env = engineEnv(home);
    for (const args of [
      ['serve', '--model', 'gemma-2b'],
      ['serve', '--port', '8080', '--model'],
      ['serve', '--model', 'a', '--model', 'b', '--port', '8080'],
      ['pull'],
      ['run', 'gemma-2b'],
    ]) {
      const result = await runOrvane(args, env);
      assert.equal(result.code, 2, args.join(' '));
      assert.match(result.stderr, /usage: orvane serve --model ID --port N/);
    }
    for (const [extra, message] of [
      [['--port', '70000'], /'70000' is not a port number/],
      [['--port', '8080', '--ctx-size', '100'], /'100' is not a context size/],
      [['--port', '8080', '--threads', 'many'], /'many' is not a thread count/],
      [['--port', '8080', '--context-memory', 'small'], /'small' is not a context memory/],
    ]) {
      const bad = await runOrvane(['serve', '--model', 'gemma-2b', ...extra], env);
      assert.equal(bad.code, 1, extra.join(' '));
      assert.match(bad.stderr, message);
    }
  });
});
