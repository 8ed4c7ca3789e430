import { usePiece } from "./piece-loader";

// Until KaTeX has arrived a formula keeps its place, its source drawn
// invisibly; if KaTeX cannot be had, the source is shown as it is.
export function MathFormula({ source, display }: { source: string; display: boolean }) {
  const katex = usePiece("math");
  const Tag = display ? "div" : "span";
  const cls = display ? "math math-display" : "math math-inline";
  if (!katex) {
    return <Tag class={katex === undefined ? `${cls} math-pending` : cls}>{source}</Tag>;
  }
  const result = katex.typeset(source, display);
  if ("error" in result) {
    return (
      <span class="katex-error" style={{ color: "#cc0000" }} title={result.error}>
        {source}
      </span>
    );
  }
  return <Tag class={cls} dangerouslySetInnerHTML={{ __html: result.html }} />;
}
