// A stand-in model hub on loopback: serves files with byte ranges, entity
// tags, Last-Modified and If-Range, and can misbehave on cue (cut a response,
// hold it halfway, ignore Range or If-Range, send no validators, publish a
// SHA-256, answer 404). replace() swaps a file as a re-upload would.
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';

/**
 * @typedef {{ cutAt?: number, holdAt?: number, ignoreRange?: boolean, ignoreIfRange?: boolean,
 *   noValidators?: boolean, sha256?: string, status?: number, body?: Buffer }} Behaviour
 *   cutAt: drop the connection after this many bytes of the file (first response only)
 *   holdAt: stop sending after this many bytes until release() (first response only)
 *   sha256: published as X-Linked-Etag (true: the file's real digest)
 */
export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

export async function startHub(files) {
  const requests = [];
  const versions = new Map();
  const validators = (path) => {
    const version = versions.get(path) ?? 0;
    return {
      etag: `"${sha256(files.get(path)).slice(0, 16)}-${version}"`,
      lastModified: new Date(Date.UTC(2026, 0, 1 + version)).toUTCString(),
    };
  };
  /** @type {Map<string, Behaviour>} */
  const behaviour = new Map();
  let releaseHeld = () => {};
  const sockets = new Set();

  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://hub').pathname);
    requests.push({ path, range: req.headers.range ?? null, ifRange: req.headers['if-range'] ?? null });
    const file = files.get(path);
    const how = behaviour.get(path) ?? {};
    if (!file || how.status) {
      res.writeHead(how.status ?? 404, { 'Content-Type': 'text/plain' });
      res.end(how.body ?? 'Entry not found');
      return;
    }
    const { etag, lastModified } = validators(path);
    const headers = how.noValidators ? {} : { ETag: etag, 'Last-Modified': lastModified };
    if (how.sha256) headers['X-Linked-Etag'] = `"${how.sha256 === true ? sha256(file) : how.sha256}"`;
    // If-Range: the rest only of the file the client has the start of.
    const ifRange = req.headers['if-range'];
    const current = ifRange === undefined || how.ignoreIfRange || ifRange === etag || ifRange === lastModified;
    let start = 0;
    const match = /^bytes=(\d+)-$/.exec(req.headers.range ?? '');
    if (match && !how.ignoreRange && current) {
      start = Number(match[1]);
      if (start >= file.length) {
        res.writeHead(416, { 'Content-Range': `bytes */${file.length}` });
        res.end();
        return;
      }
      res.writeHead(206, {
        ...headers,
        'Content-Length': file.length - start,
        'Content-Range': `bytes ${start}-${file.length - 1}/${file.length}`,
        'Accept-Ranges': 'bytes',
      });
    } else {
      res.writeHead(200, { ...headers, 'Content-Length': file.length, 'Accept-Ranges': 'bytes' });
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
    replace: (path, bytes) => {
      files.set(path, bytes);
      versions.set(path, (versions.get(path) ?? 0) + 1);
    },
    release: () => releaseHeld(),
    close: () =>
      new Promise((resolve) => {
        for (const socket of sockets) socket.destroy();
        server.close(resolve);
      }),
  };
}
