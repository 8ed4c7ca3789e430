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
 * Text appended to a CommonMark document can change only its last top-level
 * block: once a later block has begun, every block before it is closed for
 * good, and a later block starts at the beginning of a line where no container
 * is open, so parsing from there gives the same result as parsing the whole
 * text. The one exception is a link reference definition, which acts on the
 * whole document; as soon as one appears the answer is parsed whole on every
 * change. So each update parses from the start of the last block seen, and
 * the blocks before it keep their node objects, which lets the renderer skip
 * them.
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
        const last = kids.length - 1;
        for (let i = 0; i < last; i++) {
          const node = kids[i]!;
          this.settled.push({ key: base + lineStart(tail, node), node });
        }
        const liveStart = last >= 0 ? lineStart(tail, kids[last]!) : tail.length;
        this.settledEnd = base + (last >= 1 ? liveStart : 0);
        const live: Block[] = last >= 0 ? [{ key: base + liveStart, node: kids[last]! }] : [];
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

function lineStart(text: string, node: RootContent): number {
  const offset = node.position?.start.offset ?? 0;
  return text.lastIndexOf("\n", offset - 1) + 1;
}
