// The host's document commands in the installed program under Wine, run from
// its folder as the window runs them (orvane-document-commands): a folder
// whose name goes beyond ASCII is added, the installed engine is started to
// index it, and the host's search finds its file by that name. Run by
// scripts/test-windows-package.sh after the install tests, in their prefix.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { waitFor } from '../helpers.mjs';
import { layout, wine, windowsPath } from './wine.mjs';

const { home, installFolder } = layout();
const command = async (...args) => {
  const result = await wine(process.env.ORVANE_DOCUMENT_COMMANDS, args, { cwd: installFolder });
  assert.equal(result.code, 0, result.stderr);
  return JSON.parse(result.stdout);
};

describe("the host's document commands on Windows", () => {
  it('index a folder named beyond ASCII with the installed engine and find its file there', async () => {
    rmSync(join(home, '.orvane', 'documents'), { recursive: true, force: true });
    const folder = join(home, 'Notizen für Jörg');
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, 'Überblick.md'), '# Garten\nDie Tomaten brauchen Safran und Geduld.\n');

    const added = await command('add', windowsPath(folder));
    assert.equal(added.folders.length, 1);
    assert.match(added.folders[0].path, /\\Notizen für Jörg$/);
    assert.equal(added.pdf_text, false);

    const done = await waitFor(
      async () => {
        const status = await command('status');
        return status.indexing?.state === 'done' && status.folders[0].files === 1 ? status : null;
      },
      { what: 'the indexing run the host started', timeoutMs: 120000 },
    );
    assert.equal(done.folders[0].indexed, 1);

    const hits = await command('search', 'Safran');
    assert.deepEqual(
      hits.map((hit) => [hit.file, hit.heading]),
      [['Überblick.md', 'Garten']],
    );
    assert.match(hits[0].path, /\\Notizen für Jörg\\Überblick\.md$/);
  });
});
