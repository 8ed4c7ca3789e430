import { fromMarkdown } from "mdast-util-from-markdown";
import { mathFromMarkdown, type InlineMath } from "mdast-util-math";
import { math } from "micromark-extension-math";
import { bracketMathExtension } from "./bracket-math";
import type { Nodes, Root } from "mdast";

// CommonMark with TeX math and nothing else: no tables, strikethrough, task
// lists, bare addresses or footnotes, so those stay as their source text.
// Math comes between dollars, as `\( … \)` and as `\[ … \]`, the way models
// write it; a backslash before a parenthesis or bracket with no closing pair
// stays a CommonMark escape.
const extensions = [math(), bracketMathExtension];
const mdastExtensions = [mathFromMarkdown()];

export function parseMarkdown(text: string): Root {
  const root = fromMarkdown(text, { extensions, mdastExtensions });
  markDisplayBrackets(root, text);
  return root;
}

// `\[ … \]` within a line of text is display math all the same.
function markDisplayBrackets(node: Nodes, text: string) {
  if (node.type === "inlineMath") {
    const at = node.position?.start.offset;
    if (at !== undefined && text.startsWith("\\[", at)) (node as InlineMath).data = { ...node.data, display: true };
    return;
  }
  if ("children" in node) for (const child of node.children) markDisplayBrackets(child, text);
}

declare module "mdast-util-math" {
  interface InlineMathData {
    // Written as `\[ … \]`: typeset as a display formula.
    display?: boolean;
  }
}
