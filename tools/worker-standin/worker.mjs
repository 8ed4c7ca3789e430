// A stand-in for a computer lending itself to the engine, for the tests: a
// TCP server that speaks as much of the worker's protocol as a check asks
// (the greeting, the device count and a device's memory) and reports the
// memory it is given. A request is one command byte, its size as 8 bytes and
// its data; an answer is its size as 8 bytes and its data; every number is
// little-endian. A busy one takes each connection and says nothing, as a
// worker does while it serves another server. No dependencies.
//
//   import { start } from "./worker.mjs";
//   const worker = await start({ port: 0, freeBytes: 23.5 * 2 ** 30, totalBytes: 32 * 2 ** 30 });
//   worker.address;    // "127.0.0.1:PORT"
//   await worker.close();
import net from "node:net";

const HELLO = 14;
const DEVICE_COUNT = 15;
const DEVICE_MEMORY = 11;
const CAPABILITIES = 24;

function answer(socket, body) {
  const head = Buffer.alloc(8);
  head.writeBigUInt64LE(BigInt(body.length));
  socket.write(Buffer.concat([head, body]));
}

/**
 * @param {{ port?: number, host?: string, freeBytes?: number, totalBytes?: number, busy?: boolean,
 *           devices?: number, version?: [number, number, number] }} options
 */
export function start({
  port = 0,
  host = "127.0.0.1",
  freeBytes = 0,
  totalBytes = freeBytes,
  busy = false,
  devices = 1,
  version = [6, 0, 0],
} = {}) {
  const sockets = new Set();
  // Each device lends a share of the memory; the first one takes what is left over.
  const share = (bytes, device) => {
    const each = BigInt(Math.floor(bytes / devices));
    return device === 0 ? BigInt(Math.floor(bytes)) - each * BigInt(devices - 1) : each;
  };

  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
    socket.on("error", () => {});
    if (busy) return;
    let pending = Buffer.alloc(0);
    let greeted = false;
    socket.on("data", (data) => {
      pending = Buffer.concat([pending, data]);
      while (pending.length >= 9) {
        const command = pending[0];
        const size = Number(pending.readBigUInt64LE(1));
        if (pending.length < 9 + size) return;
        const payload = pending.subarray(9, 9 + size);
        pending = pending.subarray(9 + size);
        if (command === HELLO && size === CAPABILITIES) {
          greeted = true;
          answer(socket, Buffer.concat([Buffer.from([...version, 0]), Buffer.alloc(CAPABILITIES)]));
        } else if (greeted && command === DEVICE_COUNT && size === 0) {
          const body = Buffer.alloc(4);
          body.writeUInt32LE(devices);
          answer(socket, body);
        } else if (greeted && command === DEVICE_MEMORY && size === 4 && payload.readUInt32LE(0) < devices) {
          const device = payload.readUInt32LE(0);
          const body = Buffer.alloc(16);
          body.writeBigUInt64LE(share(freeBytes, device), 0);
          body.writeBigUInt64LE(share(totalBytes, device), 8);
          answer(socket, body);
        } else {
          // A worker hangs up on anything it does not expect.
          socket.destroy();
          return;
        }
      }
    });
  });

  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, () => {
      const bound = /** @type {net.AddressInfo} */ (server.address()).port;
      resolve({
        port: bound,
        address: `${host.includes(":") ? `[${host}]` : host}:${bound}`,
        close: () =>
          new Promise((done) => {
            for (const socket of sockets) socket.destroy();
            server.close(() => done(undefined));
          }),
      });
    });
  });
}
