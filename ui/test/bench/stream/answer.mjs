// The benchmark's answer: 2,000 increments of prose with inline math, a
// fenced code block and a display formula, cut the way an engine streams
// (a word or a symbol at a time). The last piece carries END_WORD. Its code
// block, display formula and ways of cutting text serve the window stream
// benchmark's answers too.

export const END_WORD = "ENDOFANSWER";

const PROSE =
  "When a local model answers a question it streams its text one token at a time, and the interface has to keep up " +
  "with every token while the rest of the window stays responsive. Consider the sum $S_n = \\sum_{k=1}^{n} k$ which " +
  "grows like $n^2/2$, or the ratio $\\frac{a}{b}$ of two sizes, and note how each formula is drawn as soon as it closes. ";

export const CODE = [
  "```python",
  "def fibonacci(n: int) -> list[int]:",
  '    """Return the first n Fibonacci numbers."""',
  "    values = [0, 1]",
  "    while len(values) < n:",
  "        values.append(values[-1] + values[-2])  # next term",
  "    return values[:n]",
  "",
  "for i, value in enumerate(fibonacci(20)):",
  '    print(f"{i:>2}: {value}")',
  "```",
].join("\n");

export const DISPLAY = "$$\n\\int_0^1 x^2 \\, dx = \\frac{1}{3} \\quad \\text{and} \\quad e^{i\\pi} + 1 = 0\n$$";

export function words(text) {
  return text.match(/\S+\s*|\s+/g) ?? [];
}

// Code and formulas are cut finer, a few characters at a time.
export function fine(text, size = 4) {
  const out = [];
  for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
  return out;
}

export function benchAnswer(count = 2000) {
  const pieces = [];
  const prose = words(PROSE);
  let p = 0;
  // Prose up to `end` pieces in all, with a paragraph break every 90 words.
  const addProse = (end) => {
    while (pieces.length < end) {
      pieces.push(prose[p % prose.length]);
      p++;
      if (p % 90 === 0 && pieces.length < end) pieces.push("\n\n");
    }
  };
  addProse(600);
  pieces.push("\n\n");
  pieces.push(...fine(CODE + "\n\n"));
  addProse(pieces.length + 300);
  pieces.push("\n\n");
  pieces.push(...fine(DISPLAY + "\n\n"));
  addProse(count - 1);
  pieces.push(` ${END_WORD}.`);
  if (pieces.length !== count) throw new Error(`built ${pieces.length} pieces, wanted ${count}`);
  return pieces;
}
