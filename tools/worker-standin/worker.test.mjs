// The worker stand-in asked as the host's check asks a worker.
import { test } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import { start } from "./worker.mjs";

const GiB = 2 ** 30;

// One connection: each ask sends a request and resolves with the answer's
// data, or with "closed" or "silent" (nothing within `quietMs`).
async function connect(port, quietMs = 300) {
  const socket = net.connect(port, "127.0.0.1");
  await new Promise((resolve, reject) => socket.once("connect", resolve).once("error", reject));
  let received = Buffer.alloc(0);
  let closed = false;
  let wake = () => {};
  socket.on("data", (d) => {
    received = Buffer.concat([received, d]);
    wake();
  });
  socket.on("close", () => {
    closed = true;
    wake();
  });
  const ask = async (command, data = Buffer.alloc(0)) => {
    const head = Buffer.alloc(9);
    head[0] = command;
    head.writeBigUInt64LE(BigInt(data.length), 1);
    socket.write(Buffer.concat([head, data]));
    const deadline = Date.now() + quietMs;
    for (;;) {
      if (received.length >= 8) {
        const size = Number(received.readBigUInt64LE(0));
        if (received.length >= 8 + size) {
          const body = received.subarray(8, 8 + size);
          received = received.subarray(8 + size);
          return body;
        }
      }
      if (closed) return "closed";
      const left = deadline - Date.now();
      if (left <= 0) return "silent";
      await new Promise((resolve) => {
        wake = resolve;
        setTimeout(resolve, left);
      });
    }
  };
  return { ask, close: () => socket.destroy() };
}

const u32 = (n) => {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(n);
  return b;
};

test("greets, counts its devices and reports the memory it was given, over all its devices", async () => {
  const worker = await start({ freeBytes: 23.5 * GiB, totalBytes: 32 * GiB + 1, devices: 2 });
  const client = await connect(worker.port);
  try {
    const hello = await client.ask(14, Buffer.alloc(24));
    assert.equal(hello.length, 28);
    assert.deepEqual([...hello.subarray(0, 3)], [6, 0, 0]);
    assert.equal((await client.ask(15)).readUInt32LE(0), 2);
    let free = 0n;
    let total = 0n;
    for (const device of [0, 1]) {
      const memory = await client.ask(11, u32(device));
      assert.equal(memory.length, 16);
      free += memory.readBigUInt64LE(0);
      total += memory.readBigUInt64LE(8);
    }
    assert.equal(free, BigInt(23.5 * GiB));
    assert.equal(total, BigInt(32 * GiB + 1));
    assert.equal(worker.address, `127.0.0.1:${worker.port}`);
  } finally {
    client.close();
    await worker.close();
  }
});

test("hangs up on a request before the greeting and on an unknown device; a busy one says nothing", async () => {
  const worker = await start({ freeBytes: GiB });
  const busy = await start({ freeBytes: GiB, busy: true });
  try {
    const early = await connect(worker.port);
    assert.equal(await early.ask(15), "closed");
    const stray = await connect(worker.port);
    await stray.ask(14, Buffer.alloc(24));
    assert.equal(await stray.ask(11, u32(1)), "closed");
    const taken = await connect(busy.port);
    assert.equal(await taken.ask(14, Buffer.alloc(24)), "silent");
    taken.close();
  } finally {
    await worker.close();
    await busy.close();
  }
});
