import { memo } from "preact/compat";
import { useRef } from "preact/hooks";
import type { RootContent } from "mdast";
import { IncrementalBlocks } from "./blocks";
import { renderNode, type Definitions } from "./render";

// A block is drawn again only when its node object changes, and settled
// blocks keep theirs; see IncrementalBlocks.
const MarkdownBlock = memo(function MarkdownBlock({ node, definitions }: { node: RootContent; definitions: Definitions }) {
  return <>{renderNode(node, definitions)}</>;
});

export function Markdown({ text }: { text: string }) {
  const blocks = useRef<IncrementalBlocks>();
  blocks.current ??= new IncrementalBlocks();
  const split = blocks.current.update(text);
  return (
    <div class="markdown">
      {split.blocks.map((block) => (
        <MarkdownBlock key={block.key} node={block.node} definitions={split.definitions} />
      ))}
    </div>
  );
}
