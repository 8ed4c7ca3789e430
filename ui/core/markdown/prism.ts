import "./prism-manual";
import Prism from "prismjs/components/prism-core";
// The grammars answers are highlighted with; a language outside this set is
// shown uncoloured. Order matters: each grammar extends the ones above it.
import "prismjs/components/prism-markup";
import "prismjs/components/prism-css";
import "prismjs/components/prism-clike";
import "prismjs/components/prism-javascript";
import "prismjs/components/prism-typescript";
import "prismjs/components/prism-python";
import "prismjs/components/prism-rust";
import "prismjs/components/prism-bash";
import "prismjs/components/prism-json";
import "prismjs/components/prism-markdown";

// Highlighted HTML for `code`, or null when no grammar is known for `language`.
// Prism escapes the code text itself, so the result is safe to insert.
export function highlight(code: string, language: string): string | null {
  if (!Object.prototype.hasOwnProperty.call(Prism.languages, language)) return null;
  const grammar = Prism.languages[language];
  if (!grammar || typeof grammar !== "object") return null;
  return Prism.highlight(code, grammar, language);
}
