// A worker's address as the host's list takes it: "host:port", an IPv6
// address in brackets ("[fe80::1]:50052"). The same rule as the host's, so
// that a typing slip is told at once, before anything is written.

const HOST_CHARS = /^[A-Za-z0-9._:%-]+$/;

/** Why `text` is not a worker's address, or null when it is one. */
export function addressProblem(text: string): string | null {
  const wrong = (why: string) => `'${text}' is not a worker's address (host:port): ${why}`;
  let host: string;
  let port: string;
  if (text.startsWith("[")) {
    const close = text.indexOf("]");
    if (close === -1 || close + 1 >= text.length || text[close + 1] !== ":") {
      return wrong("an IPv6 address goes in brackets, then the port");
    }
    host = text.slice(1, close);
    port = text.slice(close + 2);
  } else {
    const colon = text.lastIndexOf(":");
    if (colon === -1) return wrong("the port is missing");
    host = text.slice(0, colon);
    port = text.slice(colon + 1);
    if (host.includes(":")) return wrong("an IPv6 address goes in brackets");
  }
  if (host === "") return wrong("the host is missing");
  if (!HOST_CHARS.test(host)) {
    const bad = [...host].find((c) => !HOST_CHARS.test(c));
    return wrong(`the host holds '${bad}'`);
  }
  const value = /^[0-9]+$/.test(port) ? Number(port) : NaN;
  if (!(value >= 1 && value <= 65535)) return wrong("the port must be a number from 1 to 65535");
  return null;
}
