// The models folder, engine launcher and memory commands, called through the
// bridge of the real window. The engine and the file manager are stand-in
// scripts that write down how they were started.

import assert from "node:assert/strict";
import {
  chmodSync,
  closeSync,
  ftruncateSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readdirSync,
  readFileSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launchHost, removeScratch } from "./harness.mjs";

const recorder = `#!/bin/sh
out="$ORVANE_TEST_RECORDS/$$"
{
  echo "$0"
  pwd
  for arg in "$@"; do echo "$arg"; done
} > "$out.part" && mv "$out.part" "$out"
`;

function install(path) {
  mkdirSync(join(path, ".."), { recursive: true });
  writeFileSync(path, recorder);
  chmodSync(path, 0o755);
}

function sparse(path, size) {
  const fd = openSync(path, "w");
  ftruncateSync(fd, size);
  closeSync(fd);
}

/** Every finished record: { program, cwd, args }. */
function records(folder) {
  return readdirSync(folder)
    .filter((name) => !name.endsWith(".part"))
    .map((name) => {
      const [program, cwd, ...args] = readFileSync(join(folder, name), "utf8").split("\n").slice(0, -1);
      return { program, cwd, args };
    });
}

// The reply as the page sees it. WebDriver hands objects back with their
// members in an order of its own, so member order is read in the page.
async function invokeInPage(host, cmd, args) {
  const text = await host.executeAsync(
    `const [cmd, args, done] = arguments;
     window.__ORVANE_INTERNALS__.invoke(cmd, args).then((value) => done(JSON.stringify(value)), (e) => done(null));`,
    [cmd, args ?? {}],
  );
  assert.notEqual(text, null, `${cmd} was rejected`);
  return JSON.parse(text);
}

describe("model and engine commands in the real window", { timeout: 180000 }, () => {
  let host;
  let recordsDir;
  let root;

  before(async () => {
    // The harness lays its folders out under this root: the host works in
    // root/work, so the engine sits where a copy shipped beside it would.
    root = mkdtempSync(join(tmpdir(), "orvane-e2e-commands-"));
    recordsDir = join(root, "records");
    mkdirSync(recordsDir, { recursive: true });
    install(join(root, "work", "orvane-cli", "bin", "orvane"));
    install(join(root, "bin", "xdg-open"));
    host = await launchHost({
      root,
      env: {
        ORVANE_TEST_RECORDS: recordsDir,
        PATH: `${join(root, "bin")}:${process.env.PATH}`,
        USERPROFILE: undefined,
        // Nothing left writing into the root after the crash test.
        MESA_SHADER_CACHE_DISABLE: "true",
        // The machine's software Vulkan device, shown as a GPU.
        GGML_VK_VISIBLE_DEVICES: "0",
      },
    });
  });

  after(async () => {
    await host?.dispose();
    if (!root || process.env.ORVANE_E2E_KEEP) return;
    // The crashed host's web processes may still be writing their caches.
    removeScratch(root);
  });

  it("lists the catalog merged with the files in the models folder of the home folder", async () => {
    const folder = await host.invoke("get_models_directory");
    assert.equal(folder, join(host.dirs.home, ".orvane", "models"));
    mkdirSync(folder, { recursive: true });
    sparse(join(folder, "gemma-2-2b-it-Q4_K_M.gguf"), 1_700_000_000);
    sparse(join(folder, "MyModel.GGUF"), 5 * 1048576);
    writeFileSync(join(folder, "notes.txt"), "not a model");

    const rows = await invokeInPage(host, "list_offline_models");
    assert.equal(rows.length, 13);
    for (const row of rows) {
      assert.deepEqual(Object.keys(row), [
        "id", "name", "size", "parameters", "description", "installed", "filename", "download_url",
      ]);
    }
    assert.deepEqual(
      rows.filter((r) => r.installed).map((r) => [r.id, r.size]),
      [["gemma-2b", "1.6 GB"], ["MyModel", "5 MB"]],
    );
    assert.equal(
      rows[0].download_url,
      "https://huggingface.co/bartowski/Meta-Llama-3.1-8B-Instruct-GGUF/resolve/main/Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf",
    );
    assert.deepEqual(rows[12], {
      id: "MyModel",
      name: "MyModel",
      size: "5 MB",
      parameters: "Custom",
      description: "Local custom GGUF model in ~/.orvane/models",
      installed: true,
      filename: "MyModel.GGUF",
      download_url: null,
    });
  });

  it("starts the engine found under the working directory, detached, with the serve arguments", async () => {
    assert.equal(
      await host.invoke("spawn_orvane_server", { model: "llama-3.2-1b" }),
      "Orvane server started for model llama-3.2-1b",
    );
    assert.equal(await host.invoke("spawn_orvane_server", { model: null }), "Orvane server started for model gemma-2b");
    let started = [];
    await host.waitFor(() => {
      started = records(recordsDir).filter((r) => r.args[0] === "serve");
      return started.some((r) => r.args[2] === "llama-3.2-1b");
    }, { message: "the engine stand-in was not started" });
    const serve = started.find((r) => r.args[2] === "llama-3.2-1b");
    assert.deepEqual(serve, {
      program: "./orvane-cli/bin/orvane",
      cwd: host.dirs.cwd,
      args: ["serve", "--model", "llama-3.2-1b", "--port", "8080"],
    });
  });

  it("passes on the start options it is given, and refuses ones it cannot before starting anything", async () => {
    const serve = ["serve", "--model"];
    const port = ["--port", "8080"];
    const cases = [
      { args: { model: "m-absent" }, argv: [...serve, "m-absent", ...port] },
      { args: { model: "m-both", ctx_size: 8192, threads: 6 }, argv: [...serve, "m-both", ...port, "--ctx-size", "8192", "--threads", "6"] },
      { args: { model: "m-ctx", ctx_size: 4096, threads: null }, argv: [...serve, "m-ctx", ...port, "--ctx-size", "4096"] },
      { args: { model: "m-threads", threads: 1 }, argv: [...serve, "m-threads", ...port, "--threads", "1"] },
      {
        args: { model: "m-gpu", context_memory: "compact", device: "cpu", gpu_layers: 0 },
        argv: [...serve, "m-gpu", ...port, "--context-memory", "compact", "--device", "cpu", "--gpu-layers", "0"],
      },
      { args: { model: "m-half", context_memory: "half" }, refused: 'context_memory must be "full" or "compact", not "half"' },
      {
        args: { model: "m-layers", gpu_layers: 1000 },
        refused: "invalid args `gpu_layers` for command `spawn_orvane_server`: invalid value: integer `1000`, expected an integer from 0 to 999",
      },
      {
        args: { model: "m-text", ctx_size: "4096" },
        refused: 'invalid args `ctx_size` for command `spawn_orvane_server`: invalid type: string "4096", expected an integer',
      },
      {
        args: { model: "m-fraction", threads: 2.5 },
        refused: "invalid args `threads` for command `spawn_orvane_server`: invalid type: floating point `2.5`, expected an integer",
      },
      {
        args: { model: "m-range", ctx_size: 4096, threads: 0 },
        refused: "invalid args `threads` for command `spawn_orvane_server`: invalid value: integer `0`, expected an integer from 1 to 1024",
      },
      {
        args: { model: "m-large", ctx_size: 2 ** 21 },
        refused: "invalid args `ctx_size` for command `spawn_orvane_server`: invalid value: integer `2097152`, expected an integer from 256 to 1048576",
      },
    ];
    for (const { args, argv, refused } of cases) {
      const reply = await host.invokeResult("spawn_orvane_server", args);
      assert.deepEqual(reply, argv ? { ok: true, value: `Orvane server started for model ${args.model}` } : { ok: false, value: refused });
    }
    const started = () => records(recordsDir).filter((r) => r.args[2]?.startsWith("m-"));
    await host.waitFor(() => started().length >= 5, { message: "the engine stand-in was not started five times" });
    const byModel = new Map(started().map((r) => [r.args[2], r.args]));
    for (const { args, argv } of cases) assert.deepEqual(byModel.get(args.model), argv, args.model);
  });

  it("refuses pull_model without a model string before starting anything, and pulls with one", async () => {
    assert.deepEqual(await host.invokeResult("pull_model", {}), {
      ok: false,
      value: "command pull_model missing required key model",
    });
    const wrongType = await host.invokeResult("pull_model", { model: 7 });
    assert.equal(wrongType.ok, false);
    assert.match(wrongType.value, /^invalid args `model` for command `pull_model`: /);

    assert.equal(await host.invoke("pull_model", { model: "qwen-2.5-0.5b" }), "Pull initiated for qwen-2.5-0.5b");
    await host.waitFor(() => records(recordsDir).some((r) => r.args[0] === "pull"), {
      message: "the pull was not started",
    });
    assert.deepEqual(
      records(recordsDir).filter((r) => r.args[0] === "pull").map((r) => r.args),
      [["pull", "qwen-2.5-0.5b"]],
    );
  });

  it("hands the models folder to the file manager", async () => {
    assert.equal(await host.invoke("open_models_folder"), null);
    const folder = join(host.dirs.home, ".orvane", "models");
    await host.waitFor(() => records(recordsDir).some((r) => r.program.endsWith("xdg-open")), {
      message: "xdg-open was not started",
    });
    assert.deepEqual(records(recordsDir).find((r) => r.program.endsWith("xdg-open")).args, [folder]);
  });

  it("answers get_system_ram, get_gpus and check_orvane_engine with their members in order", async () => {
    const ram = await invokeInPage(host, "get_system_ram");
    assert.deepEqual(Object.keys(ram), [
      "used_ram_mb", "total_ram_mb", "used_ram_gb", "total_ram_gb", "ram_percentage", "cpu_count",
    ]);
    assert.ok(ram.total_ram_mb > 0 && ram.used_ram_mb <= ram.total_ram_mb);
    assert.equal(ram.total_ram_gb, ram.total_ram_mb / 1024);
    assert.ok(Number.isInteger(ram.cpu_count) && ram.cpu_count >= 1);

    const { gpus } = await invokeInPage(host, "get_gpus");
    assert.equal(gpus.length, 1);
    assert.deepEqual(Object.keys(gpus[0]), ["name", "total_bytes", "free_bytes"]);
    assert.match(gpus[0].name, /^llvmpipe/);
    assert.ok(gpus[0].total_bytes > 0 && gpus[0].free_bytes <= gpus[0].total_bytes);

    const engine = await invokeInPage(host, "check_orvane_engine");
    assert.deepEqual(Object.keys(engine), ["running", "endpoint", "model", "version"]);
    assert.equal(engine.endpoint, "http://localhost:8080");
    assert.equal(engine.version, "0.1.0");
    assert.equal(engine.model, engine.running ? "gemma-2b" : null);
  });

  // Last: it ends the host.
  it("leaves the crash record in its working directory when it dies of a fault", async () => {
    process.kill(host.hostPid, "SIGSEGV");
    assert.deepEqual(await host.exited(), { status: null, signal: 11 });
    const record = "Failure { payload: <withheld>, location: <signal SIGSEGV>, can_unwind: false, no_stack_trace: false }";
    assert.equal(readFileSync(join(host.dirs.cwd, "orvane_crash.log"), "utf8"), record);
    assert.ok(host.stderr().includes(`Orvane panic: ${record}\n`), host.stderr());
  });
});
