// The Windows installer under Wine, in a fresh prefix: it refuses to install
// without the WebView2 runtime, then installs for the user alone, silently;
// the installed host finds the installed engine from its own folder and starts
// it, and the engine serves a model, replaces it with another, and streams a
// chat to a client on the Linux side; a newer package replaces the installed
// one. Run by scripts/test-windows-package.sh, which builds the packages,
// makes the prefix and runs this inside a private network namespace (Wine's
// sockets belong to its wineserver, which must share the namespace).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { join } from 'node:path';
import { after, describe, it } from 'node:test';

import { tinyGguf } from '../../../tools/tiny-gguf/tiny-gguf.mjs';
import { catalogEntry, freePort, health, http, repoRoot, servedModels, waitFor } from '../helpers.mjs';
import { layout, msiexec, uninstallEntries, wine } from './wine.mjs';

const APP_ORIGIN = 'orvane://localhost';
const model = tinyGguf();
const { installFolder, engine, server, worker, host, shortcut, models, home } = layout();

/** The interface's chat request, read as server-sent events. */
async function chat(port, id, max_tokens = 8) {
  const response = await http(`http://localhost:${port}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: APP_ORIGIN },
    body: JSON.stringify({
      model: id,
      messages: [{ role: 'user', content: 'Say something.' }],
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

// What the package puts beside the engine: llama-server's programs, its
// libraries and ggml's backends as modules, as staged for the package.
const engineFolder = join(installFolder, 'orvane-cli/bin');
const staged = readdirSync(join(repoRoot, 'build/win64-release/msi'))
  .filter((name) => /\.(exe|dll)$/.test(name) && name !== 'orvane-desktop.exe')
  .sort();
function assertEngineFiles() {
  assert.deepEqual(readdirSync(engineFolder).sort(), staged);
  // The processor's variants, from the oldest x86-64 to AVX-512, and Vulkan.
  for (const module of ['ggml-cpu-x64.dll', 'ggml-cpu-haswell.dll', 'ggml-cpu-skylakex.dll', 'ggml-vulkan.dll']) {
    assert.ok(staged.includes(module), `${module} is shipped`);
  }
}

const serve = (id, port) => wine(engine, ['serve', '--model', id, '--port', String(port)]);
const record = (port) => readFileSync(join(home, '.orvane', `serve-${port}.pid`), 'utf8');

describe('the Windows installer', () => {
  // The servers these tests leave running hold the installed program open.
  after(() => wine(engine, ['stop']));

  it('refuses to install without the WebView2 runtime and names its installer', async () => {
    const result = await msiexec(['/i', process.env.ORVANE_MSI, '/qn']);
    assert.notEqual(result.code, 0, 'the install is refused');
    assert.equal(existsSync(installFolder), false, 'nothing is installed');
    // What the user is shown, from the package's launch conditions.
    const conditions = await new Promise((resolve, reject) =>
      execFile('msiinfo', ['export', process.env.ORVANE_MSI, 'LaunchCondition'], (error, stdout) =>
        error ? reject(error) : resolve(stdout),
      ),
    );
    assert.match(conditions, /WV2_USER_STABLE.*WebView2 Runtime.*https:\/\/go\.microsoft\.com\/fwlink\/p\/\?LinkId=2124703/);
  });

  it('installs for the user alone, silently, with a Start-menu shortcut and an uninstall entry', async () => {
    // The runtime's per-user install record, as its own installer leaves it.
    const key = 'HKCU\\Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}';
    const added = await wine('reg', ['add', key, '/v', 'EBWebView', '/t', 'REG_SZ', '/d', 'C:\\WebView2', '/reg:32', '/f']);
    assert.equal(added.code, 0, added.stderr);

    const result = await msiexec(['/i', process.env.ORVANE_MSI, '/qn']);
    assert.equal(result.code, 0, result.stderr);
    for (const file of [host, engine, server, worker]) assert.ok(existsSync(file), `${file} is installed`);
    assertEngineFiles();
    // The shortcut starts the program in its own folder, where the engine
    // search's relative candidate finds the engine.
    assert.ok(existsSync(shortcut), 'the Start-menu shortcut is there');
    const link = readFileSync(shortcut);
    // The link's working folder: a count of UTF-16 units (Wine counts the
    // closing NUL too), then the units.
    const folder = `C:\\users\\${process.env.ORVANE_WINE_USER}\\AppData\\Local\\Programs\\Orvane\\`;
    const at = link.indexOf(Buffer.from(folder, 'utf16le'));
    assert.ok(at >= 2, 'the shortcut names the install folder');
    assert.ok([folder.length, folder.length + 1].includes(link.readUInt16LE(at - 2)), 'as its working folder');
    assert.ok(link.includes(Buffer.from('Orvane\\orvane-desktop.exe')), 'the shortcut starts the host');
    assert.deepEqual(
      (await uninstallEntries()).map((e) => e.DisplayName),
      ['Orvane'],
      'one uninstall entry',
    );
  });

  it("the host's engine search, from the install folder, finds the installed engine and starts it", async () => {
    mkdirSync(models, { recursive: true });
    writeFileSync(join(models, catalogEntry('gemma-2b').filename), model);
    const found = await wine(process.env.ORVANE_ENGINE_SEARCH, [], { cwd: installFolder });
    assert.equal(found.code, 0, found.stderr);
    assert.equal(found.stdout.split(/\r?\n/)[0], '.\\orvane-cli\\bin\\orvane.exe');

    // As the window does at start: the default model on port 8080.
    const started = await wine(process.env.ORVANE_ENGINE_SEARCH, ['serve'], { cwd: installFolder });
    assert.equal(started.code, 0, started.stdout + started.stderr);
    assert.match(started.stdout, /Orvane server started for model gemma-2b/);
    await waitFor(async () => (await health(8080)) === 200, { what: '/health on 8080', timeoutMs: 60000 });
    const { response, data } = await chat(8080, 'gemma-2b');
    assert.equal(response.status, 200);
    assert.equal(data.at(-1), '[DONE]');
  });

  it('serves a model, streams a chat, and replaces it with another on the same port', async () => {
    mkdirSync(models, { recursive: true });
    writeFileSync(join(models, catalogEntry('gemma-2b').filename), model);
    writeFileSync(join(models, catalogEntry('llama-3.2-1b').filename), model);
    const port = await freePort();

    const first = await serve('gemma-2b', port);
    assert.equal(first.code, 0, first.stderr);
    assert.match(first.stderr, /listens on port \d+; its output goes to .*serve-\d+\.log/);
    await waitFor(async () => (await health(port)) === 200, { what: '/health', timeoutMs: 60000 });
    assert.deepEqual(await servedModels(port), ['gemma-2b']);
    const { response, data } = await chat(port, 'gemma-2b');
    assert.equal(response.status, 200);
    assert.match(response.headers['content-type'], /text\/event-stream/);
    assert.equal(response.headers['access-control-allow-origin'], APP_ORIGIN);
    assert.equal(data.at(-1), '[DONE]');
    const text = data
      .slice(0, -1)
      .map((d) => JSON.parse(d).choices[0]?.delta?.content ?? '')
      .join('');
    assert.ok(text.length > 0, 'the answer has text');
    // The record names the server by its id, creation time and image.
    const firstRecord = record(port);
    assert.match(firstRecord, /^\d+ gemma-2b\nstarted \d+\nimage llama-server\.exe\n$/);

    const again = await serve('gemma-2b', port);
    assert.equal(again.code, 0, again.stderr);
    assert.match(again.stderr, /gemma-2b is already served on port/);
    assert.equal(record(port), firstRecord, 'the same server keeps serving');

    const second = await serve('llama-3.2-1b', port);
    assert.equal(second.code, 0, second.stderr);
    assert.match(second.stderr, /stopping the server of gemma-2b/);
    await waitFor(async () => (await health(port)) === 200, { what: 'the second server', timeoutMs: 60000 });
    assert.deepEqual(await servedModels(port), ['llama-3.2-1b']);
    assert.notEqual(record(port).split(' ')[0], firstRecord.split(' ')[0]);
    const answer = await chat(port, 'llama-3.2-1b', 4);
    assert.equal(answer.data.at(-1), '[DONE]');
  });

  it('lends the computer with orvane worker, which answers the greeting of its protocol', async (t) => {
    const port = await freePort();
    const lent = wine(engine, ['worker', '--port', String(port)]);
    t.after(async () => {
      await wine('taskkill', ['/IM', 'ggml-rpc-server.exe', '/F']);
      await lent;
    });
    // The greeting: command 14 with 24 bytes of (no) transport offers; the
    // answer is its size and the protocol's version first.
    const greeting = Buffer.alloc(33);
    greeting[0] = 14;
    greeting.writeBigUInt64LE(24n, 1);
    const answer = await waitFor(
      () =>
        new Promise((resolve) => {
          const socket = connect(port, '127.0.0.1');
          let got = Buffer.alloc(0);
          socket.once('connect', () => socket.write(greeting));
          socket.on('data', (d) => {
            got = Buffer.concat([got, d]);
            if (got.length >= 36) {
              socket.destroy();
              resolve(got);
            }
          });
          socket.once('error', () => resolve(null));
          socket.once('close', () => resolve(null));
        }),
      { what: 'the worker', timeoutMs: 60000 },
    );
    assert.equal(answer.readBigUInt64LE(0), 28n);
    assert.equal(answer[8], 6, 'protocol version 6');
  });

  it('leaves a port held by another program alone and says so', async (t) => {
    const stranger = createServer((socket) => socket.end());
    await new Promise((resolve) => stranger.listen(0, '127.0.0.1', resolve));
    t.after(() => stranger.close());
    const port = stranger.address().port;
    const result = await serve('gemma-2b', port);
    assert.equal(result.code, 1);
    assert.match(result.stderr, new RegExp(`port ${port} is in use by another program.*left alone`));
  });

  it('replaces the installed version with a newer one', async () => {
    const result = await msiexec(['/i', process.env.ORVANE_MSI_UPGRADE, '/qn']);
    assert.equal(result.code, 0, result.stderr);
    const entries = await uninstallEntries();
    assert.deepEqual(
      entries.map((e) => [e.DisplayName, e.DisplayVersion]),
      [['Orvane', process.env.ORVANE_MSI_UPGRADE_VERSION]],
      'only the newer version is installed',
    );
    for (const file of [host, engine, server, worker]) assert.ok(existsSync(file), `${file} is installed`);
    assertEngineFiles();
    assert.deepEqual(readdirSync(installFolder).sort(), ['orvane-cli', 'orvane-desktop.exe']);
  });
});
