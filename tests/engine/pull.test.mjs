// `orvane pull` against a stand-in hub on loopback.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { catalogEntry, engineEnv, runOrvane, startOrvane, tempHome, waitFor } from './helpers.mjs';
import { sha256, startHub } from './hub.mjs';

const ID = 'gemma-2b';
const entry = catalogEntry(ID);
const hubPath = `/${entry.account}/${entry.repository}/resolve/main/${entry.filename}`;

// A file that starts like a model and is otherwise pseudo-random, so a byte
// out of place shows.
const model = (seed) => {
  const bytes = Buffer.alloc(3 * 1024 * 1024 + 123);
  let state = seed;
  for (let i = 0; i < bytes.length; i++) {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    bytes[i] = state >>> 24;
  }
  bytes.write('GGUF', 0, 'latin1');
  return bytes;
};
const content = model(12345);
// The same model uploaded again: same size, other bytes.
const reuploaded = model(54321);
const half = Math.floor(content.length / 2);

async function setUp(t) {
  const { home, models } = tempHome(t);
  const hub = await startHub(new Map([[hubPath, content]]));
  t.after(() => hub.close());
  const env = engineEnv(home, { ORVANE_HUB_URL: hub.url, ORVANE_PULL_RETRY_MS: '50' });
  const finalFile = join(models, entry.filename);
  const partFile = `${finalFile}.part`;
  const statusFile = join(models, `${ID}.pull.json`);
  const size = (file) => (existsSync(file) ? statSync(file).size : -1);
  const status = () => (existsSync(statusFile) ? JSON.parse(readFileSync(statusFile, 'utf8')) : null);
  return { hub, env, models, finalFile, partFile, size, status };
}

// The models folder without the pull's status record.
const modelFiles = (models) => readdirSync(models).filter((name) => !name.endsWith('.pull.json'));

function assertInstalled(finalFile, models, expected = content) {
  assert.ok(readFileSync(finalFile).equals(expected), 'the file is the hub file, byte for byte');
  assert.deepEqual(modelFiles(models), [entry.filename], 'nothing else is left in the folder');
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
      assert.deepEqual(modelFiles(models), []);
    });
  }

  it('only pulls catalog models', async (t) => {
    const { env, models } = await setUp(t);
    const result = await runOrvane(['pull', 'not-a-model'], env);
    assert.equal(result.code, 1);
    assert.match(result.stderr, /'not-a-model' is not a catalog model; catalog ids: llama-3.1-8b,/);
    assert.deepEqual(modelFiles(models), []);
  });

  // A re-upload between two attempts: the first attempt's bytes must never be
  // joined to the second file's rest, whether the hub compares If-Range for
  // us or answers the range regardless.
  const changes = [
    { name: 'the hub honours If-Range', how: {} },
    { name: 'the hub ignores If-Range', how: { ignoreIfRange: true } },
  ];
  for (const { name, how } of changes) {
    it(`starts over when the hub's file changed since the partial download (${name})`, async (t) => {
      const { hub, env, models, finalFile, partFile, size } = await setUp(t);
      hub.behave(hubPath, { ...how, holdAt: half });
      const first = startOrvane(['pull', ID], env);
      await waitFor(() => size(partFile) === half, { what: 'half of the file' });
      first.child.kill('SIGKILL');
      await first.done;
      hub.replace(hubPath, reuploaded);
      const second = await runOrvane(['pull', ID], env);
      assert.equal(second.code, 0, second.stderr);
      assert.match(hub.requests[1].ifRange ?? '', /^"/, 'the resume named the partial file by its entity tag');
      assertInstalled(finalFile, models, reuploaded);
    });
  }

  it('does not resume a partial file nothing identifies', async (t) => {
    const { hub, env, models, finalFile, partFile, size } = await setUp(t);
    hub.behave(hubPath, { holdAt: half, noValidators: true });
    const first = startOrvane(['pull', ID], env);
    await waitFor(() => size(partFile) === half, { what: 'half of the file' });
    first.child.kill('SIGKILL');
    await first.done;
    const second = await runOrvane(['pull', ID], env);
    assert.equal(second.code, 0, second.stderr);
    assert.deepEqual(
      hub.requests.map((r) => r.range),
      [null, null],
    );
    assertInstalled(finalFile, models);
  });

  it('installs a file whose SHA-256 matches the published one, after a resume too', async (t) => {
    const { hub, env, models, finalFile } = await setUp(t);
    hub.behave(hubPath, { cutAt: half, sha256: true });
    const result = await runOrvane(['pull', ID], env);
    assert.equal(result.code, 0, result.stderr);
    assert.equal(hub.requests[1].range, `bytes=${half}-`);
    assertInstalled(finalFile, models);
  });

  it('keeps and records progress, then the outcome, in the status record', async (t) => {
    const { hub, env, models, finalFile, partFile, size, status } = await setUp(t);
    hub.behave(hubPath, { holdAt: half });
    const run = startOrvane(['pull', ID], env);
    await waitFor(() => size(partFile) === half, { what: 'half of the file' });
    const during = await waitFor(() => (status()?.received === half ? status() : null), {
      what: 'a status record at half',
    });
    assert.equal(during.state, 'running');
    assert.equal(during.model, ID);
    assert.equal(during.total, content.length);
    hub.release();
    assert.equal((await run.done).code, 0);
    assertInstalled(finalFile, models);
    assert.deepEqual(
      { ...status(), pid: 0, updated: 0 },
      { model: ID, state: 'done', received: content.length, total: content.length, error: null, pid: 0, updated: 0 },
    );
  });

  const outcomes = [
    { name: 'a 404', how: { status: 404 }, error: /HTTP 404 from/ },
    {
      name: 'a cut connection the hub never comes back from',
      how: { cutAt: half },
      closeAfterCut: true,
      error: /after 5 attempts/,
    },
    {
      name: 'a SHA-256 that does not match',
      how: { sha256: sha256(reuploaded) },
      error: /does not match the hub's SHA-256/,
    },
  ];
  for (const { name, how, closeAfterCut, error } of outcomes) {
    it(`records a failure on ${name} and installs nothing`, async (t) => {
      const { hub, env, models, partFile, size, status } = await setUp(t);
      hub.behave(hubPath, how);
      const run = startOrvane(['pull', ID], env);
      if (closeAfterCut) {
        await waitFor(() => size(partFile) === half, { what: 'half of the file' });
        await hub.close();
      }
      const result = await run.done;
      assert.equal(result.code, 1);
      const record = status();
      assert.equal(record.state, 'failed');
      assert.match(record.error, error);
      assert.equal(record.error, result.stderr.replace(/^orvane: /, '').trim());
      assert.equal(existsSync(join(models, entry.filename)), false, 'nothing counts as installed');
      if (!closeAfterCut) assert.deepEqual(modelFiles(models), []);
    });
  }

  it('records why a model that is not in the catalog cannot be pulled', async (t) => {
    const { env, models } = await setUp(t);
    const result = await runOrvane(['pull', 'custom-1700000000000'], env);
    assert.equal(result.code, 1);
    const record = JSON.parse(readFileSync(join(models, 'custom-1700000000000.pull.json'), 'utf8'));
    assert.equal(record.state, 'failed');
    assert.match(record.error, /is not a catalog model/);
  });
});
