import katex from "katex";
import "katex/dist/katex.min.css";

export type Typeset = { html: string } | { error: string };

// Formulas of finished text come back on every redraw of a streaming answer;
// typesetting each one once keeps a growing answer from paying for all of its
// earlier formulas again. Bounded so a long session does not keep every
// formula it has ever shown.
const cache = new Map<string, Typeset>();
const CACHE_LIMIT = 2000;

export function typeset(source: string, display: boolean): Typeset {
  const key = (display ? "D" : "I") + source;
  const hit = cache.get(key);
  if (hit) return hit;
  const result = typesetUncached(source, display);
  if (cache.size >= CACHE_LIMIT) cache.delete(cache.keys().next().value as string);
  cache.set(key, result);
  return result;
}

// Strict first; then lenient with the error drawn inside the formula; and when
// even that throws (KaTeX rethrows anything that is not its own parse error,
// such as running out of stack on deep nesting) the source is shown as it is.
function typesetUncached(source: string, displayMode: boolean): Typeset {
  try {
    return { html: katex.renderToString(source, { displayMode, throwOnError: true }) };
  } catch {
    try {
      return {
        html: katex.renderToString(source, { displayMode, throwOnError: false, strict: "ignore" }),
      };
    } catch (error) {
      return { error: String(error) };
    }
  }
}

