// `orvane devices` and where `orvane serve` puts the model, against the real
// llama-server with its Vulkan module and Mesa's software Vulkan device
// (llvmpipe). ggml hides a processor-type device like llvmpipe unless
// GGML_VK_VISIBLE_DEVICES names it, which these tests do; an empty list of
// Vulkan drivers stands for a machine without one.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { tinyGguf } from '../../tools/tiny-gguf/tiny-gguf.mjs';
import { engineEnv, freePort, health, http, llamaServerPath, runOrvane, startOrvane, tempHome, waitFor } from './helpers.mjs';

const model = tinyGguf();
// The tiny model's two blocks and its output layer, as llama.cpp counts them.
const LAYERS = 3;

const llvmpipeVisible = { GGML_VK_VISIBLE_DEVICES: '0' };
const noVulkanDriver = { ...llvmpipeVisible, VK_DRIVER_FILES: '/nonexistent/icd.json', VK_ICD_FILENAMES: '/nonexistent/icd.json' };

// llama.cpp says how many layers it offloaded one level of detail below the
// server's default.
const serverSaysLayers = { LLAMA_ARG_LOG_VERBOSITY: '4' };

function home(t, extra = {}) {
  const { home, models } = tempHome(t);
  writeFileSync(join(models, 'tiny.gguf'), model);
  return engineEnv(home, { ORVANE_LLAMA_SERVER: llamaServerPath(), ...serverSaysLayers, ...extra });
}

async function serve(t, env, args = []) {
  const port = await freePort();
  const run = startOrvane(['serve', '--model', 'tiny', '--port', String(port), ...args], env);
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
    { what: '/health', timeoutMs: 120000 },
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
      max_tokens: 32,
    }),
  });
  assert.equal(status, 200, body);
  return JSON.parse(body).choices[0].message.content;
}

/** orvane's one line on where the model runs. */
const placement = (run) => run.out.stderr.split('\n').find((line) => /^orvane: on /.test(line));

describe('orvane devices', () => {
  it('lists the software device only when named visible, and none without a driver, never failing', async (t) => {
    const cases = [
      { env: llvmpipeVisible, listed: 1 },
      { env: {}, listed: 0 },
      { env: noVulkanDriver, listed: 0 },
    ];
    for (const { env, listed } of cases) {
      const result = await runOrvane(['devices', '--json'], home(t, env));
      assert.equal(result.code, 0, result.stderr);
      const devices = JSON.parse(result.stdout);
      assert.equal(devices.length, listed, result.stdout);
      for (const device of devices) {
        assert.equal(device.id, 'Vulkan0');
        assert.match(device.name, /^llvmpipe/);
        assert.ok(device.total_bytes > 0 && device.free_bytes > 0 && device.free_bytes <= device.total_bytes);
      }
    }
    const text = await runOrvane(['devices'], home(t, llvmpipeVisible));
    assert.match(text.stdout, /^Vulkan0: llvmpipe .*\(\d+ MiB, \d+ MiB free\)\n$/);
    const none = await runOrvane(['devices'], home(t));
    assert.equal(none.stdout, 'no GPU found\n');
  });
});

describe('orvane serve on a GPU', () => {
  it('puts every layer on the visible device and answers with the same tokens as the processor', async (t) => {
    const cpu = await serve(t, home(t, llvmpipeVisible), ['--device', 'cpu']);
    assert.equal(placement(cpu.run), 'orvane: on the processor: the processor was asked for');
    const expected = await answer(cpu.port);
    assert.ok(expected.length > 0);
    await cpu.stop();

    const gpu = await serve(t, home(t, llvmpipeVisible));
    assert.match(placement(gpu.run), new RegExp(`^orvane: on Vulkan0 \\(llvmpipe .*\\), ${LAYERS} of ${LAYERS} layers \\(`));
    // What llama-server itself says it did.
    assert.match(gpu.run.out.stderr, new RegExp(`offloaded ${LAYERS}/${LAYERS} layers to GPU`));
    assert.equal(await answer(gpu.port), expected);
  });

  it('keeps the model on the processor, and says why, when no GPU can take it', async (t) => {
    const cases = [
      { env: noVulkanDriver, args: [], line: 'orvane: on the processor: no GPU found', offloaded: 0 },
      { env: {}, args: [], line: 'orvane: on the processor: no GPU found', offloaded: 0 },
      { env: llvmpipeVisible, args: ['--device', 'Vulkan5'], line: "orvane: on the processor: no GPU 'Vulkan5' found", offloaded: 0 },
      {
        env: llvmpipeVisible,
        args: ['--device', 'Vulkan0', '--gpu-layers', '0'],
        line: /^orvane: on the processor: Vulkan0 \(llvmpipe .*\) has room for none of the model's layers/,
        offloaded: 0,
      },
      {
        env: llvmpipeVisible,
        args: ['--gpu-layers', '2'],
        line: new RegExp(`^orvane: on Vulkan0 \\(llvmpipe .*\\), 2 of ${LAYERS} layers, the rest on the processor`),
        offloaded: 2,
      },
    ];
    let expected;
    for (const { env, args, line, offloaded } of cases) {
      const served = await serve(t, home(t, env), args);
      const said = placement(served.run);
      if (typeof line === 'string') assert.equal(said, line, args.join(' '));
      else assert.match(said, line, args.join(' '));
      assert.match(served.run.out.stderr, new RegExp(`offloaded ${offloaded}/${LAYERS} layers to GPU`), args.join(' '));
      const text = await answer(served.port);
      expected ??= text;
      assert.equal(text, expected, args.join(' '));
      await served.stop();
    }
  });

  it('refuses a layer count that is not one', async (t) => {
    for (const layers of ['1000', '-1', 'many']) {
      const result = await runOrvane(['serve', '--model', 'tiny', '--port', String(await freePort()), '--gpu-layers', layers], home(t));
      assert.equal(result.code, 1, layers);
      assert.match(result.stderr, new RegExp(`'${layers}' is not a number of GPU layers`));
    }
  });
});
