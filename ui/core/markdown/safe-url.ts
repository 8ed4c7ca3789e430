// Link and image addresses from an answer are kept only when they cannot run
// anything: relative addresses, and a short list of schemes that only ever
// navigate or hand off to a mail or chat client. Everything else — javascript:,
// data:, vbscript:, file: and whatever a browser may add later — becomes "".
const SAFE_SCHEME = /^(https?|ircs?|mailto|xmpp)$/i;

export function safeUrl(url: string): string {
  const colon = url.indexOf(":");
  if (colon === -1) return url;
  // A colon after the first "/", "?" or "#" belongs to a path, query or
  // fragment, so the address has no scheme of its own and is relative.
  for (const mark of ["/", "?", "#"]) {
    const at = url.indexOf(mark);
    if (at !== -1 && at < colon) return url;
  }
  return SAFE_SCHEME.test(url.slice(0, colon)) ? url : "";
}
