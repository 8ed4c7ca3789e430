// `orvane pull` against a stand-in hub on loopback.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { catalogEntry, engineEnv, runOrvane, startOrvane, tempHome, waitFor } from './helpers.mjs';
import { startHub } from './hub.mjs';

const ID = 'gemma-2b';
const entry = catalogEntry(ID);
const hubPath = `/${entry.account}/${entry.repository}/resolve/main/${entry.filename}`;

// A file that starts like a model and is otherwise pseudo-random, so a byte
// out of place shows.
const content = (() => {
  const bytes = Buffer.alloc(3 * 1024 * 1024 + 123);
  let state = 12345;
  for (let i = 0; i < bytes.length; i++) {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    bytes[i] = state >>> 24;
  }
  bytes.write('GGUF', 0, 'latin1');
  return bytes;
})();
const half = Math.floor(content.length / 2);

async function setUp(t) {
  const { home, models } = tempHome(t);
  const hub = await startHub(new Map([[hubPath, content]]));
  t.after(() => hub.close());
  const env = engineEnv(home, { ORVANE_HUB_URL: hub.url });
  const finalFile = join(models, entry.filename);
  const partFile = `${finalFile}.part`;
  const size = (file) => (existsSync(file) ? statSync(file).size : -1);
  return { hub, env, models, finalFile, partFile, size };
}

function assertInstalled(finalFile, models) {
  assert.ok(readFileSync(finalFile).equals(content), 'the file is the hub file, byte for byte');
  assert.deepEqual(readdirSync(models), [entry.filename], 'nothing else is left in the folder');
}

describe('orvane pull', () => {
  it('writes under a temporary name and moves the file into place only when complete', async (t) => {
    const { hub, env, models, finalFile, partFile, size } = await setUp(t);
    hub.behave(hubPath, { holdAt: half });
    const run = startOrvane(['pull', ID], env);
    await waitFor(() => size(partFile) === half, { what: 'half of the file' });
    assert.equal(existsSync(finalFile), false, 'no file under the final name mid-way');
    hub.release();
    const result = await run.done;
    assert.equal(result.code, 0, result.stderr);
    assertInstalled(finalFile, models);
    assert.match(result.stdout, /pull gemma-2b: 100% \(3\.0 MiB of 3\.0 MiB\)/);
    assert.equal(hub.requests.length, 1);
  });

  const cuts = [
    { name: 'resumes with a range request', how: { cutAt: half }, secondRange: `bytes=${half}-` },
    {
      name: 'starts over when the hub ignores the range',
      how: { cutAt: half, ignoreRange: true },
      secondRange: `bytes=${half}-`,
    },
  ];
  for (const { name, how, secondRange } of cuts) {
    it(`after a connection cut halfway, ${name}`, async (t) => {
      const { hub, env, models, finalFile } = await setUp(t);
      hub.behave(hubPath, how);
      const result = await runOrvane(['pull', ID], env);
      assert.equal(result.code, 0, result.stderr);
      assert.deepEqual(
        hub.requests.map((r) => r.range),
        [null, secondRange],
      );
      assertInstalled(finalFile, models);
    });
  }

  it('continues a download whose process was killed, from where it stopped', async (t) => {
    const { hub, env, models, finalFile, partFile, size } = await setUp(t);
    hub.behave(hubPath, { holdAt: half });
    const first = startOrvane(['pull', ID], env);
    await waitFor(() => size(partFile) === half, { what: 'half of the file' });
    first.child.kill('SIGKILL');
    await first.done;
    const second = await runOrvane(['pull', ID], env);
    assert.equal(second.code, 0, second.stderr);
    assert.equal(hub.requests.at(-1).range, `bytes=${half}-`);
    assertInstalled(finalFile, models);
  });

  it('refuses a second pull of the same model while one is running', async (t) => {
    const { hub, env, models, finalFile, partFile, size } = await setUp(t);
    hub.behave(hubPath, { holdAt: half });
    const first = startOrvane(['pull', ID], env);
    await waitFor(() => size(partFile) === half, { what: 'half of the file' });
    const second = await runOrvane(['pull', ID], env);
    assert.equal(second.code, 1);
    assert.match(second.stderr, /another orvane process is already downloading/);
    hub.release();
    assert.equal((await first.done).code, 0);
    assertInstalled(finalFile, models);
  });

  const failures = [
    { name: 'a 404', how: { status: 404 }, message: /HTTP 404 from http:\/\/127\.0\.0\.1:\d+\/bartowski\// },
    {
      name: 'a page that is not a model',
      how: { status: 200, body: Buffer.from('<html>sign in</html>') },
      message: /did not send a GGUF file/,
    },
  ];
  for (const { name, how, message } of failures) {
    it(`fails on ${name} with a message and leaves nothing behind`, async (t) => {
      const { hub, env, models } = await setUp(t);
      hub.behave(hubPath, how);
      const result = await runOrvane(['pull', ID], env);
      assert.equal(result.code, 1);
      assert.match(result.stderr, message);
      assert.deepEqual(readdirSync(models), []);
    });
  }

  it('only pulls catalog models', async (t) => {
    const { env, models } = await setUp(t);
    const result = await runOrvane(['pull', 'not-a-model'], env);
    assert.equal(result.code, 1);
    assert.match(result.stderr, /'not-a-model' is not a catalog model; catalog ids: llama-3.1-8b,/);
    assert.deepEqual(readdirSync(models), []);
  });
});
