// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { Nodes } from "mdast";
import { IncrementalBlocks } from "./blocks";
import { parseMarkdown } from "./parse";
import { collectDefinitions } from "./render";

// The parse tree without source positions, which differ by where parsing began.
const shape = (nodes: unknown[]) => JSON.stringify(nodes, (k, v: unknown) => (k === "position" ? undefined : v));

const lineStartOf = (text: string, node: Nodes) => text.lastIndexOf("\n", (node.position?.start.offset ?? 0) - 1) + 1;

// Feeds `pieces` one at a time, as a model sends them, and checks after each
// that the blocks equal a full parse of the text so far: same trees, keys at
// the start of each block's first line, same link definitions.
function expectSameAsWholeAtEveryStep(pieces: string[]) {
  const blocks = new IncrementalBlocks();
  let text = "";
  for (let i = 0; i < pieces.length; i++) {
    text += pieces[i];
    const split = blocks.update(text);
    const whole = parseMarkdown(text);
    const context = `after ${JSON.stringify(pieces.slice(0, i + 1))}`;
    const drawn = shape(split.blocks.map((b) => b.node));
    const expected = shape(whole.children);
    if (drawn !== expected) expect(JSON.parse(drawn), context).toEqual(JSON.parse(expected));
    expect(split.blocks.map((b) => b.key), context).toEqual(whole.children.map((n) => lineStartOf(text, n)));
    expect([...split.definitions.keys()], context).toEqual([...collectDefinitions(whole).keys()]);
  }
}

// Line starts that look like a block while the line is incomplete but may
// turn out to continue the paragraph above, and the text around them.
const SHAPES = [
  "Steps", ":", " install", "1", "word", "x", " ", "  ", "    ", "\t",
  "\n", "\n", "\n", "\n\n",
  "#", "# ", "##", "***", "**", "*", "_", "__", "---", "-", "- ", "+ ", "1. ", "2) ", "===", "=",
  "```", "``", "`", "~~~", "$$", "$", "\\", "<div", "<div>", "<!--", "-->", "<", ">", "> ",
  "[a]", "[a]: /u", "(", ")", "math", "py",
  "\\(", "\\)", "\\[", "\\]", "\\[\n", "\n\\]", "x^2", "\\frac{a}{b}",
];

// A small seeded generator, so that a failure names a case that can be rerun.
function random(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function randomCase(seed: number): string[] {
  const next = random(seed);
  const pick = (n: number) => Math.floor(next() * n);
  let text = "";
  for (let i = 8 + pick(40); i > 0; i--) text += SHAPES[pick(SHAPES.length)];
  // Cut anywhere, into pieces of one to a dozen characters.
  const pieces: string[] = [];
  for (let at = 0; at < text.length; ) {
    const size = 1 + pick(12);
    pieces.push(text.slice(at, at + size));
    at += size;
  }
  return pieces;
}

describe("a growing answer's blocks", () => {
  it.each([
    ["a heading mark that becomes text", ["Steps", ":\n", "#", "1", " install"]],
    ["display math opened mid-line", ["Sum: ", "$$", "x", "$$ done\n\nnext"]],
    ["inline math in parentheses, cut inside its marks", ["Area ", "\\", "(", "\\pi r^2", "\\", ") here"]],
    ["display math in brackets on lines of its own", ["Sum:\n\n", "\\", "[\n", "\\sum_i x_i\n", "\\", "]\n", "after"]],
    ["an escaped parenthesis with no closing pair", ["a \\(", "b", " c\n\n", "d"]],
    ["emphasis after a list item", ["- item\n", "*", "*", "*bold**"]],
    ["inline code of three backticks", ["see\n", "``", "`", "code`", "``"]],
    ["an HTML start that is not one", ["para\n", "<div", "ing", " on"]],
    ["a list mark that is not one", ["para\n", "-", "1", "0 below"]],
    ["a setext underline after a complete line", ["Title\n", "-", "--\n", "body"]],
    // What the parser allows on a block's first line depends on the block above.
    ["an empty list item in a quote right after a paragraph", ["Steps\n", "> + \n", "more"]],
    ["a list starting at 2 after indented code and a blank line", ["    code\n", "\n", "2) next\n", "more"]],
    ["indented code with a blank line in it, right after a quote", ["> + \n", "\tcode\n", "\n\tmore\n", "> end"]],
    ["indented code with a blank line in it, after a list and a blank line", ["*\n", "\n", "\tcode\n", "\n", "\tmore"]],
  ])("equal a full parse at every step: %s", (_name, pieces) => {
    expectSameAsWholeAtEveryStep(pieces);
  }, 60_000);

  // MARKDOWN_SEEDS=first-last runs other cases, for a longer search by hand.
  const [first, last] = (process.env.MARKDOWN_SEEDS ?? "1-300").split("-").map(Number) as [number, number];
  it(`equal a full parse at every step of random texts cut at random points (seeds ${first}-${last})`, () => {
    for (let seed = first; seed <= last; seed++) expectSameAsWholeAtEveryStep(randomCase(seed));
  }, 600_000);
});
