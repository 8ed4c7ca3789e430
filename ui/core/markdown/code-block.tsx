import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { memo } from "preact/compat";
import { writeClipboard } from "../clipboard";
import { usePiece } from "./piece-loader";

export const COPIED_MS = 2000;

export interface CodeBlockProps {
  language?: string;
  code: string;
}

// Highlighting is computed for this block alone and only when its code or
// language changes, so a streaming answer never re-highlights blocks that are
// already complete. Until Prism has arrived the block is drawn uncoloured.
export const CodeBlock = memo(function CodeBlock({ language = "text", code }: CodeBlockProps) {
  const word = language.toLowerCase().replace(/^language-/, "");
  const shown = code.trim();
  const prism = usePiece("code");
  const html = useMemo(() => (prism ? prism.highlight(shown, word) : null), [prism, shown, word]);
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = async () => {
    try {
      // The clipboard gets the block as written, indentation of the first
      // line included; only the display is trimmed.
      await writeClipboard(code);
    } catch {
      return;
    }
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  const cls = `language-${word}`;
  return (
    <div class="code-block">
      <div class="code-block-head">
        <span class="code-block-label">{word || "code"}</span>
        <button type="button" class="code-block-copy" onClick={copy}>
          {copied ? "Copied" : "Copy"}
        </button>
      </div>
      <pre class={cls}>
        {html === null ? <code class={cls}>{shown}</code> : <code class={cls} dangerouslySetInnerHTML={{ __html: html }} />}
      </pre>
    </div>
  );
});
