// A stand-in model hub on loopback: serves files with byte ranges, and can
// misbehave on cue (cut a response, hold it halfway, ignore Range, answer 404).
import { createServer } from 'node:http';

/**
 * @typedef {{ cutAt?: number, holdAt?: number, ignoreRange?: boolean, status?: number, body?: Buffer }} Behaviour
 *   cutAt: drop the connection after this many bytes of the file (first response only)
 *   holdAt: stop sending after this many bytes until release() (first response only)
 */
export async function startHub(files) {
  const requests = [];
  /** @type {Map<string, Behaviour>} */
  const behaviour = new Map();
  let releaseHeld = () => {};
  const sockets = new Set();

  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://hub').pathname);
    requests.push({ path, range: req.headers.range ?? null });
    const file = files.get(path);
    const how = behaviour.get(path) ?? {};
    if (!file || how.status) {
      res.writeHead(how.status ?? 404, { 'Content-Type': 'text/plain' });
      res.end(how.body ?? 'Entry not found');
      return;
    }
    let start = 0;
    const match = /^bytes=(\d+)-$/.exec(req.headers.range ?? '');
    if (match && !how.ignoreRange) {
      start = Number(match[1]);
      if (start >= file.length) {
        res.writeHead(416, { 'Content-Range': `bytes */${file.length}` });
        res.end();
        return;
      }
      res.writeHead(206, {
        'Content-Length': file.length - start,
        'Content-Range': `bytes ${start}-${file.length - 1}/${file.length}`,
        'Accept-Ranges': 'bytes',
      });
    } else {
      res.writeHead(200, { 'Content-Length': file.length, 'Accept-Ranges': 'bytes' });
    }
    const first = requests.filter((r) => r.path === path).length === 1;
    const stopAt = first ? (how.cutAt ?? how.holdAt) : undefined;
    if (stopAt === undefined || stopAt <= start) {
      res.end(file.subarray(start));
      return;
    }
    res.write(file.subarray(start, stopAt));
    if (how.cutAt !== undefined) {
      // Let the bytes leave before the line drops, as a real cut would.
      setTimeout(() => req.socket.destroy(), 50);
      return;
    }
    releaseHeld = () => res.end(file.subarray(stopAt));
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    behave: (path, how) => behaviour.set(path, how),
    release: () => releaseHeld(),
    close: () =>
      new Promise((resolve) => {
        for (const socket of sockets) socket.destroy();
        server.close(resolve);
      }),
  };
}
