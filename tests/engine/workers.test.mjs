// `orvane worker` and `orvane serve` across workers, all on loopback: the
// real llama-server and the RPC workers built beside it, with a tiny
// generated model.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { tinyGguf } from '../../tools/tiny-gguf/tiny-gguf.mjs';
import { engineEnv, freePort, health, http, llamaServerPath, startOrvane, tempHome, waitFor } from './helpers.mjs';

const model = tinyGguf();

/** A home with the tiny model as "tiny", and the environment `orvane` runs in there. */
function home(t) {
  const { home, models } = tempHome(t);
  writeFileSync(join(models, 'tiny.gguf'), model);
  return { home, env: engineEnv(home, { ORVANE_LLAMA_SERVER: llamaServerPath() }) };
}

/** Whether something accepts connections on the loopback port. */
function accepts(port) {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.end();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

/** The connections a worker has taken so far (it says so on its output, one line each). */
const connections = (w) => (w.run.out.stdout.match(/Accepted client connection/g) ?? []).length;

/** `orvane worker` on a free port, once it accepts connections; stopped after the test. */
async function worker(t, env) {
  const port = await freePort();
  const run = startOrvane(['worker', '--port', String(port)], env);
  t.after(() => run.child.kill('SIGKILL'));
  const w = { port, run, address: `127.0.0.1:${port}` };
  await waitFor(() => accepts(port), { what: `worker on ${port}` });
  // That look was a connection too: wait until the worker is free again.
  await waitFor(() => /Client connection closed/.test(run.out.stdout), { what: `worker on ${port} free` });
  return w;
}

async function serve(t, env) {
  const port = await freePort();
  const run = startOrvane(['serve', '--model', 'tiny', '--port', String(port)], env);
  const stop = async () => {
    run.child.kill('SIGKILL');
    await run.done;
  };
  t.after(stop);
  let exited;
  run.done.then((result) => (exited = result));
  await waitFor(
    async () => {
      if (exited) throw new Error(`orvane serve exited early: ${JSON.stringify(exited)}`);
      return (await health(port)) === 200;
    },
    { what: '/health' },
  );
  return { port, run, stop };
}

/** The answer at temperature 0 with a fixed seed: the same model must give the same tokens. */
async function answer(port) {
  const { status, body } = await http(`http://127.0.0.1:${port}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      model: 'tiny',
      messages: [{ role: 'user', content: 'Name three rivers.' }],
      temperature: 0,
      seed: 42,
      max_tokens: 48,
    }),
  });
  assert.equal(status, 200, body);
  return JSON.parse(body).choices[0].message.content;
}

const writeWorkers = (homeDir, list) => writeFileSync(join(homeDir, '.orvane', 'workers.json'), JSON.stringify(list));

describe('orvane worker and serve across workers', () => {
  it('spreads the model over two workers and answers with the same tokens as alone', async (t) => {
    const { home: dir, env } = home(t);
    const alone = await serve(t, env);
    const expected = await answer(alone.port);
    assert.ok(expected.length > 0);
    await alone.stop();

    const one = await worker(t, env);
    const two = await worker(t, env);
    assert.match(one.run.out.stderr, /lends its memory and processor on 127\.0\.0\.1:\d+ \(\d+\.\d GB of memory free\)/);
    writeWorkers(dir, [{ address: one.address, name: 'Study' }, { address: two.address }]);

    const before = [connections(one), connections(two)];
    const spread = await serve(t, env);
    assert.match(spread.run.out.stderr, new RegExp(`worker Study \\(${one.address}\\) lends \\d+\\.\\d GB`));
    assert.match(spread.run.out.stderr, new RegExp(`worker ${two.address} lends`));
    const args = readFileSync(`/proc/${spread.run.child.pid}/cmdline`, 'utf8').split('\0');
    assert.equal(args[args.indexOf('--rpc') + 1], `${one.address},${two.address}`);
    // Each worker took the server's connection after the check's.
    for (const [i, w] of [one, two].entries()) {
      await waitFor(() => connections(w) >= before[i] + 2, { what: `the server's connection to ${w.address}` });
    }
    assert.equal(await answer(spread.port), expected);
  });

  it('leaves out a worker that does not answer, says which and why, and still serves', async (t) => {
    const { home: dir, env } = home(t);
    const one = await worker(t, env);
    const gone = await freePort();
    writeWorkers(dir, [{ address: one.address }, { address: `127.0.0.1:${gone}`, name: 'Attic' }]);
    const served = await serve(t, env);
    assert.match(served.run.out.stderr, new RegExp(`worker Attic \\(127\\.0\\.0\\.1:${gone}\\) is left out: no connection`));
    const args = readFileSync(`/proc/${served.run.child.pid}/cmdline`, 'utf8').split('\0');
    assert.equal(args[args.indexOf('--rpc') + 1], one.address);
    assert.ok((await answer(served.port)).length > 0);
  });

  it('says what is wrong with a malformed list, leaves it as it is and serves alone', async (t) => {
    const { home: dir, env } = home(t);
    const file = join(dir, '.orvane', 'workers.json');
    const text = '[{"address": "study:50052",}]';
    writeFileSync(file, text);
    const served = await serve(t, env);
    assert.match(served.run.out.stderr, /no other computers are used: .*workers\.json is not a list of workers: it is not valid JSON/);
    assert.ok(!readFileSync(`/proc/${served.run.child.pid}/cmdline`, 'utf8').includes('--rpc'));
    assert.ok((await answer(served.port)).length > 0);
    assert.equal(readFileSync(file, 'utf8'), text);
  });

  it('warns that the protocol has no authentication when it listens beyond loopback', async (t) => {
    const { env } = home(t);
    const port = await freePort();
    // A documentation address no machine has: the worker cannot listen there
    // and ends, after the warning.
    const result = await startOrvane(['worker', '--host', '192.0.2.1', '--port', String(port)], env).done;
    assert.match(result.stderr, /no authentication/);
    assert.match(result.stderr, new RegExp(`add 192\\.0\\.2\\.1:${port} under Settings, Inference, Other computers`));
    const usage = await startOrvane(['worker'], env).done;
    assert.equal(usage.code, 2);
  });
});
