// The installed engine's choice of device under Wine. Wine's vulkan-1.dll
// reaches Mesa's software device (llvmpipe) only with an X display: without
// one, as in the installer's prefix, the engine finds no GPU and serves on
// the processor; in a prefix of its own with Xvfb's display, it serves on
// llvmpipe, made visible with GGML_VK_VISIBLE_DEVICES as ggml hides a
// processor-type device otherwise. Run by scripts/test-windows-package.sh
// after the install tests, inside the same private network namespace.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { tinyGguf } from '../../../tools/tiny-gguf/tiny-gguf.mjs';
import { freePort, health, http, repoRoot, waitFor } from '../helpers.mjs';
import { layout, wine } from './wine.mjs';

const model = tinyGguf();
const { engine, models } = layout();
const llvmpipeVisible = { GGML_VK_VISIBLE_DEVICES: '0' };

/** A streamed chat, its pieces joined. */
async function streamed(port) {
  const response = await http(`http://127.0.0.1:${port}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ model: 'tiny', messages: [{ role: 'user', content: 'Say something.' }], stream: true, max_tokens: 8 }),
  });
  assert.equal(response.status, 200, response.body);
  const data = response.body
    .split(/\r?\n/)
    .filter((line) => line.startsWith('data: '))
    .map((line) => line.slice(6));
  assert.equal(data.at(-1), '[DONE]');
  return data
    .slice(0, -1)
    .map((d) => JSON.parse(d).choices[0]?.delta?.content ?? '')
    .join('');
}

/** Serves the tiny model with the installed engine and checks the line and the answer. */
async function serveTiny(env, modelsFolder, line) {
  mkdirSync(modelsFolder, { recursive: true });
  writeFileSync(join(modelsFolder, 'tiny.gguf'), model);
  const port = await freePort();
  const served = await wine(engine, ['serve', '--model', 'tiny', '--port', String(port)], { env });
  assert.equal(served.code, 0, served.stderr);
  assert.match(served.stderr, line);
  await waitFor(async () => (await health(port)) === 200, { what: '/health', timeoutMs: 120000 });
  assert.ok((await streamed(port)).length > 0, 'the answer has text');
  const stopped = await wine(engine, ['stop'], { env });
  assert.equal(stopped.code, 0, stopped.stderr);
}

/** Xvfb on a display of its own; ended with the test. */
async function display(t) {
  const xvfb = spawn('Xvfb', ['-displayfd', '1', '-nolisten', 'tcp', '-screen', '0', '640x480x24'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  t.after(() => xvfb.kill());
  let printed = '';
  xvfb.stdout.on('data', (d) => (printed += d));
  const number = await waitFor(() => /^\d+\n/.exec(printed)?.[0].trim(), { what: 'Xvfb', timeoutMs: 30000 });
  return `:${number}`;
}

describe("the installed engine's GPU under Wine", () => {
  it('without a display, finds no GPU and serves on the processor', async () => {
    const env = { ...process.env, ...llvmpipeVisible };
    const listed = await wine(engine, ['devices', '--json'], { env });
    assert.equal(listed.code, 0, listed.stderr);
    assert.equal(listed.stdout.trim(), '[]');
    await serveTiny(env, models, /^orvane: on the processor: no GPU found/m);
  });

  it("with Xvfb's display, lists llvmpipe and serves every layer on it", async (t) => {
    const prefix = join(repoRoot, 'build/win64/vulkan-prefix');
    rmSync(prefix, { recursive: true, force: true });
    const env = { ...process.env, ...llvmpipeVisible, WINEPREFIX: prefix, DISPLAY: await display(t) };
    t.after(async () => {
      await new Promise((resolve) => spawn('wineserver', ['-k'], { env, stdio: 'ignore' }).on('exit', resolve));
      rmSync(prefix, { recursive: true, force: true });
    });
    const listed = await wine(engine, ['devices', '--json'], { env });
    assert.equal(listed.code, 0, listed.stderr);
    const devices = JSON.parse(listed.stdout);
    assert.deepEqual(devices.map((d) => d.id), ['Vulkan0'], listed.stdout);
    assert.match(devices[0].name, /^llvmpipe/);
    const home = join(prefix, 'drive_c/users', process.env.ORVANE_WINE_USER);
    await serveTiny(env, join(home, '.orvane/models'), /^orvane: on Vulkan0 \(llvmpipe .*\), 3 of 3 layers/m);
  });
});
