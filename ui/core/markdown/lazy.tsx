import { usePiece } from "./pieces";
import "./pieces.css";

// An answer's Markdown, drawn once the parser has arrived. Until then the
// text keeps its place without being seen, so no raw source shows for the
// moment the parser takes; if it cannot be had, the text is shown as it is.
export function Markdown({ text }: { text: string }) {
  const markdown = usePiece("markdown");
  if (markdown) return <markdown.Markdown text={text} />;
  return <div class={markdown === undefined ? "markdown markdown-pending" : "markdown markdown-plain"}>{text}</div>;
}
