import type { RootContent } from "mdast";
import { parseMarkdown } from "./parse";
import { collectDefinitions, type Definitions } from "./render";

export interface Block {
  // Offset of the block's first line in the whole text: a stable key.
  key: number;
  node: RootContent;
}

export interface BlockSplit {
  blocks: Block[];
  definitions: Definitions;
}

const NO_DEFINITIONS: Definitions = new Map();

/*
 * Splits a growing answer into top-level blocks, parsing only its tail.
 *
 * Each update parses the text from the start of the first block that may
 * still change, and keeps the node objects of the blocks before it, which
 * lets the renderer skip them. That is the same as parsing the whole text as
 * long as two things hold where the tail begins (see `settles`):
 *
 * - the blocks before it are final: nothing appended can change them. A
 *   block is, once a later block starts on a complete line; a line still
 *   being written settles nothing ("#" alone is a heading, "#1" continues the
 *   paragraph above), unless the block above is one that nothing after it
 *   can join.
 * - parsing from there judges the tail's first block as the whole parse does.
 *   The parser judges a block's first lines by what was open above them, so
 *   the tail may not begin right after a paragraph, a quote or a list without
 *   a blank line between, nor after indented code at all.
 *
 * A link reference definition acts on the whole document: once one appears,
 * the answer is parsed whole on every change.
 */
export class IncrementalBlocks {
  private text = "";
  private settledEnd = 0;
  private settled: Block[] = [];
  private whole = false;

  update(text: string): BlockSplit {
    if (!text.startsWith(this.text.slice(0, this.settledEnd))) this.reset();
    this.text = text;
    if (!this.whole) {
      const tail = text.slice(this.settledEnd);
      const root = parseMarkdown(tail);
      if (collectDefinitions(root).size === 0) {
        const kids = root.children;
        const base = this.settledEnd;
        const starts = kids.map((node) => lineStart(tail, node));
        const lastLine = tail.lastIndexOf("\n") + 1;
        let open = Math.max(kids.length - 1, 0);
        while (open > 0 && !settles(tail, kids[open - 1]!, starts[open - 1]!, kids[open]!, starts[open]!, lastLine)) open--;
        for (let i = 0; i < open; i++) this.settled.push({ key: base + starts[i]!, node: kids[i]! });
        if (open > 0) this.settledEnd = base + starts[open]!;
        const live = kids.slice(open).map((node, i) => ({ key: base + starts[open + i]!, node }));
        return { blocks: [...this.settled, ...live], definitions: NO_DEFINITIONS };
      }
      this.whole = true;
    }
    const root = parseMarkdown(text);
    return {
      blocks: root.children.map((node) => ({ key: lineStart(text, node), node })),
      definitions: collectDefinitions(root),
    };
  }

  private reset() {
    this.text = "";
    this.settledEnd = 0;
    this.settled = [];
    this.whole = false;
  }
}

const FENCE = /^ {0,3}(```|~~~)/;
const ATX = /^ {0,3}#/;

/*
 * Whether the tail may begin at `next`, the line where `nextNode` starts, the
 * block after `node` (which starts at `start`); `lastLine` is where the line
 * still being written starts.
 *
 * Blocks that end on a line of their own (a heading of one line, a thematic
 * break, a closed fenced block) leave nothing open, so nothing can join them
 * and the parser starts afresh below them. Indented code may go on after
 * blank lines, and the parser rules out some block starts after it however
 * many blank lines come between (a list starting at 2, say). After a
 * paragraph, a quote or a list, the parser treats the next line as
 * interrupting it, which rules out some starts on that line even inside a new
 * container (an empty list item within a new quote); a blank line clears
 * that. Indented code that follows a quote or a list ends at its first blank
 * line, even with blank lines between, where at the start of a text it would
 * run on. A list may also go on after blank lines, so only a later block on a
 * complete line ends it.
 */
function settles(
  text: string,
  node: RootContent,
  start: number,
  nextNode: RootContent,
  next: number,
  lastLine: number,
): boolean {
  if (node.type === "thematicBreak" || node.type === "math") return true;
  if (node.type === "heading" && ATX.test(text.slice(start, start + 8))) return true;
  if (node.type === "code") return !isIndentedCode(text, start, node);
  const between = text.slice(node.position?.end.offset ?? next, next);
  const blank = between.indexOf("\n") !== between.lastIndexOf("\n");
  if (node.type === "list" || node.type === "blockquote") {
    if (isIndentedCode(text, next, nextNode)) return false;
    if (node.type === "list") return blank && next < lastLine;
  }
  return blank;
}

function isIndentedCode(text: string, start: number, node: RootContent): boolean {
  return node.type === "code" && !FENCE.test(text.slice(start, start + 8));
}

function lineStart(text: string, node: RootContent): number {
  const offset = node.position?.start.offset ?? 0;
  return text.lastIndexOf("\n", offset - 1) + 1;
}
