// `orvane index` and `orvane search` on a folder of generated documents, with
// a tiny generated model served as the embedder by the real llama-server.
// Also run against the installed Windows engine under Wine
// (scripts/test-windows-package.sh), where this build reads no PDF's text.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { tinyGguf } from '../../tools/tiny-gguf/tiny-gguf.mjs';
import { pdfOfPages } from './pdf.mjs';
import { engineEnv, enginePath, freePort, llamaServerPath, runOrvane, startOrvane, tempHome, waitFor } from './helpers.mjs';

const underWine = Boolean(process.env.ORVANE_WINE_HOME);
// The installed Windows engine runs the llama-server installed beside it.
const serverEnv = () => (underWine ? {} : { ORVANE_LLAMA_SERVER: llamaServerPath() });

/** A home whose documents folder (its name beyond ASCII) holds a text file, a Markdown file and a three-page PDF. */
function sampleHome(t) {
  const { home, models } = tempHome(t);
  const docs = join(home, 'Dokumente für Ångström');
  mkdirSync(join(docs, 'guide'), { recursive: true });
  writeFileSync(join(docs, 'notes.txt'), 'Shopping list: apples, pears and a new kettle.\n');
  writeFileSync(join(docs, 'guide', 'setup.md'), '# Guide\nWelcome.\n\n## Calibration\nTurn the zircon dial twice.\n');
  writeFileSync(
    join(docs, 'paper.pdf'),
    pdfOfPages([['On the history of coastal lighthouses'], ['Fog signals and their keepers'], ['The quasar lamp of Pharos point']]),
  );
  return { home, models, docs };
}

const record = (home) => JSON.parse(readFileSync(join(home, '.orvane', 'documents', 'index.json'), 'utf8'));

async function search(env, question, extra = []) {
  const result = await runOrvane(['search', question, ...extra], env);
  assert.equal(result.code, 0, result.stderr);
  return result.stdout.trim().split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

/** Indexes with the embedder, then searches by full text and vectors together. */
async function indexAndSearch(home, docs, env, embed) {
  const indexed = await runOrvane(['index', '--add', enginePath(docs), ...embed], env);
  assert.equal(indexed.code, 0, indexed.stderr);
  const done = record(home);
  assert.deepEqual(
    { state: done.state, total: done.files_total, read: done.files_done, failed: done.files_failed },
    { state: 'done', total: 3, read: 3, failed: underWine ? 1 : 0 },
  );
  assert.equal(done.embedder, 'tiny-embed');
  assert.equal(done.embedder_error, null);
  assert.ok(done.chunks >= 3);
  assert.equal(done.embedded, done.chunks);

  if (!underWine) {
    const [first] = await search(env, 'Which lamp stands at Pharos? quasar', embed);
    assert.deepEqual([first.file, first.page], ['paper.pdf', 3]);
    assert.match(first.excerpt, /quasar lamp/);
  }
  const [section] = await search(env, 'zircon', embed);
  assert.deepEqual([section.file, section.heading], ['setup.md', 'Calibration']);

  // Nothing changed: nothing is read or embedded again.
  await runOrvane(['index', ...embed], env);
  assert.deepEqual([record(home).chunks, record(home).embedded], [0, 0]);
  // The path as the system names it, letters beyond ASCII whole.
  assert.equal(section.path, enginePath(join(docs, 'guide', 'setup.md')));
}

describe('orvane index', () => {
  it('indexes text, Markdown and PDF with the tiny embedder it starts, and finds a term on its page', async (t) => {
    const { home, models, docs } = sampleHome(t);
    writeFileSync(join(models, 'tiny-embed.gguf'), tinyGguf());
    const port = await freePort();
    const env = engineEnv(home, serverEnv());
    const embed = ['--embed-model', 'tiny-embed', '--embed-port', String(port)];
    try {
      await indexAndSearch(home, docs, env, embed);
    } finally {
      // Before the home (and the server's record in it) is removed.
      await runOrvane(['stop'], env);
    }
  });

  it('says why there are no vectors when the embedding model is not installed', async (t) => {
    const { home, docs } = sampleHome(t);
    const env = engineEnv(home);
    const indexed = await runOrvane(['index', '--add', enginePath(docs), '--embed-model', 'absent'], env);
    assert.equal(indexed.code, 0, indexed.stderr);
    assert.equal(record(home).embedder_error, "the embedding model 'absent' is not installed");
    assert.equal((await search(env, 'kettle', ['--text-only']))[0].file, 'notes.txt');
  });

  it('reads a changed file again and forgets a removed one', async (t) => {
    const { home, docs } = sampleHome(t);
    const env = engineEnv(home);
    assert.equal((await runOrvane(['index', '--add', enginePath(docs), '--text-only'], env)).code, 0);
    writeFileSync(join(docs, 'notes.txt'), 'Shopping list: a brass telescope, longer than before.\n');
    rmSync(join(docs, 'guide', 'setup.md'));
    const again = await runOrvane(['index', '--text-only'], env);
    assert.equal(again.code, 0, again.stderr);
    assert.deepEqual([record(home).files_total, record(home).files_done], [2, 2]);
    assert.deepEqual(
      (await search(env, 'telescope', ['--text-only'])).map((hit) => hit.file),
      ['notes.txt'],
    );
    assert.deepEqual(await search(env, 'kettle', ['--text-only']), []);
    assert.deepEqual(await search(env, 'zircon', ['--text-only']), []);
  });

  it('killed midway leaves a readable index, and the next run completes it', async (t) => {
    const { home } = tempHome(t);
    const docs = join(home, 'many');
    const total = 3000;
    for (let d = 0; d < 10; d++) {
      mkdirSync(join(docs, `d${d}`), { recursive: true });
      for (let i = 0; i < total / 10; i++) {
        const n = d * (total / 10) + i;
        writeFileSync(join(docs, `d${d}`, `n${n}.txt`), `Note ${n} about token${n} and saffron.\n`.repeat(20));
      }
    }
    const env = engineEnv(home);
    const run = startOrvane(['index', '--add', enginePath(docs), '--text-only'], env);
    await waitFor(
      () => {
        try {
          const now = record(home);
          return now.files_done > 100 && now.state === 'running';
        } catch {
          return false;
        }
      },
      { what: 'indexing under way' },
    );
    run.child.kill('SIGKILL');
    await run.done;
    const stopped = record(home);
    assert.equal(stopped.state, 'running');
    assert.ok(stopped.files_done < total, `the run finished before it was killed (${stopped.files_done})`);

    const hits = await search(env, 'saffron', ['--text-only', '--limit', '3']);
    assert.equal(hits.length, 3);

    const again = await runOrvane(['index', '--text-only'], env);
    assert.equal(again.code, 0, again.stderr);
    const done = record(home);
    assert.deepEqual([done.state, done.files_total, done.files_done], ['done', total, total]);
    const read = Number(/\((\d+) read now/.exec(again.stderr)[1]);
    assert.ok(read > 0 && read < total, `the second run read ${read} files`);
    assert.equal((await search(env, 'token2999', ['--text-only']))[0].file, 'n2999.txt');
  });
});
