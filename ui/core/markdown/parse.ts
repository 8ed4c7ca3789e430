import { fromMarkdown } from "mdast-util-from-markdown";
import { mathFromMarkdown } from "mdast-util-math";
import { math } from "micromark-extension-math";
import type { Root } from "mdast";

// CommonMark with TeX math and nothing else: no tables, strikethrough, task
// lists, bare addresses or footnotes, so those stay as their source text.
const extensions = [math()];
const mdastExtensions = [mathFromMarkdown()];

export function parseMarkdown(text: string): Root {
  return fromMarkdown(text, { extensions, mdastExtensions });
}
