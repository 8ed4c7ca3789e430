// Cuts a text handed out in pieces into parts of at most `limit` UTF-16
// units, never between the two halves of a surrogate pair (which would reach
// the other side as two unreadable characters).
export function* chunked(pieces: Iterable<string>, limit: number): Generator<string> {
  let part = "";
  for (const piece of pieces) {
    let rest = piece;
    while (part.length + rest.length > limit) {
      let take = limit - part.length;
      const high = (at: number) => at >= 0 && rest.charCodeAt(at) >= 0xd800 && rest.charCodeAt(at) <= 0xdbff;
      if (high(take - 1)) take--;
      if (take === 0) {
        if (part === "") {
          // A limit of one unit cannot hold a pair: it goes whole.
          take = high(0) ? 2 : 1;
        } else {
          yield part;
          part = "";
          continue;
        }
      }
      yield part + rest.slice(0, take);
      part = "";
      rest = rest.slice(take);
    }
    part += rest;
  }
  if (part !== "") yield part;
}
