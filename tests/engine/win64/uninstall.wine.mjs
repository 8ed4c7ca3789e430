// Removing the installed program under Wine (after install.wine.mjs and the
// pull tests, in the same prefix): once `orvane stop` has stopped the engine
// server running from the install folder (a program in use cannot be
// removed), the program's files, shortcut and uninstall entry go; the user's
// models, the chats' daily backups, the document index and the web view's
// profile (the chats) stay.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { describe, it } from 'node:test';

import { tinyGguf } from '../../../tools/tiny-gguf/tiny-gguf.mjs';
import { catalogEntry, freePort, http, waitFor } from '../helpers.mjs';
import { layout, msiexec, uninstallEntries, wine } from './wine.mjs';

const { installFolder, engine, shortcut, models, profile } = layout();

const answers = (port) =>
  http(`http://127.0.0.1:${port}/health`).then(
    (r) => r.status === 200,
    () => false,
  );

describe('the Windows uninstaller', () => {
  it("stops the engine, removes the program and keeps the user's models, chats, backups and document index", async () => {
    mkdirSync(models, { recursive: true });
    const model = join(models, catalogEntry('gemma-2b').filename);
    writeFileSync(model, tinyGguf());
    mkdirSync(profile, { recursive: true });
    writeFileSync(join(profile, 'chats'), 'kept');
    const backups = join(dirname(models), 'backups');
    mkdirSync(backups, { recursive: true });
    writeFileSync(join(backups, 'chats-2026-12-18.json'), 'kept');
    const index = join(dirname(models), 'documents', 'index.sqlite3');
    mkdirSync(dirname(index), { recursive: true });
    writeFileSync(index, 'kept');
    const port = await freePort();
    const served = await wine(engine, ['serve', '--model', 'gemma-2b', '--port', String(port)]);
    assert.equal(served.code, 0, served.stderr);
    await waitFor(() => answers(port), { what: '/health', timeoutMs: 60000 });

    const stopped = await wine(engine, ['stop']);
    assert.equal(stopped.code, 0, stopped.stderr);
    assert.match(stopped.stderr, /stopping the server of gemma-2b/);
    assert.equal(await answers(port), false, 'the server is stopped');

    const result = await msiexec(['/x', process.env.ORVANE_MSI_UPGRADE, '/qn']);
    assert.equal(result.code, 0, result.stderr);
    assert.equal(existsSync(installFolder), false, 'the install folder is gone');
    assert.equal(existsSync(shortcut), false, 'the shortcut is gone');
    assert.deepEqual(await uninstallEntries(), [], 'no uninstall entry is left');
    assert.ok(readFileSync(model).equals(tinyGguf()), 'the model is kept');
    assert.equal(readFileSync(join(profile, 'chats'), 'utf8'), 'kept');
    assert.equal(readFileSync(join(backups, 'chats-2026-12-18.json'), 'utf8'), 'kept', 'the backups are kept');
    assert.equal(readFileSync(index, 'utf8'), 'kept', 'the document index is kept');
  });
});
