import { render } from "preact";
import Prism from "prismjs/components/prism-core";
import "../../../core/markdown/prism";
import "../../../core/message-list.css";
import type { Controller } from "../../../core/controller/controller";
import { openChat } from "../../../core/controller/state";
import * as typesetter from "../../../core/markdown/typeset";
import { parseMarkdown } from "../../../core/markdown/parse";
import { collectDefinitions, renderNode } from "../../../core/markdown/render";

// The plain way typesets every formula again on every redraw. The typesetter
// keeps its cache to itself; the benchmark's build adds a way to empty it
// (typesetCacheHook in run.mjs), checked here so that a build without it
// cannot pass the cached way off as the plain one.
const hook = (typesetter as unknown as { clearTypesetCache?: () => void }).clearTypesetCache;
if (typeof hook !== "function") throw new Error("the benchmark's build did not add clearTypesetCache");
const clearTypesetCache: () => void = hook;

// The plain way: on every change of state the whole open chat is drawn again
// at once, every answer parsed whole, every formula typeset again, and all
// code blocks of the document highlighted again whenever one of them changed.
function PlainMarkdown({ text }: { text: string }) {
  const root = parseMarkdown(text);
  return <div class="markdown">{renderNode(root, collectDefinitions(root))}</div>;
}

function PlainList({ controller }: { controller: Controller }) {
  const state = controller.store.get();
  const messages = openChat(state)?.messages ?? [];
  return (
    <div class="message-list">
      <div class="message-column">
        {messages.map((m) =>
          m.role === "user" ? (
            <div class="message-row message-row-user">
              <div class="bubble bubble-user">{m.content}</div>
            </div>
          ) : (
            <div class="message-row message-row-assistant">
              <div class="bubble bubble-answer">
                <PlainMarkdown text={m.content} />
              </div>
            </div>
          ),
        )}
        {state.isStreaming && <div class="streaming-row">Generating response...</div>}
      </div>
    </div>
  );
}

export function mountBaseline(controller: Controller, root: HTMLElement) {
  let codes = "";
  const draw = () => {
    clearTypesetCache();
    render(<PlainList controller={controller} />, root);
    const elements = [...root.querySelectorAll<HTMLElement>('code[class*="language-"]')];
    const now = elements.map((el) => el.textContent).join("\u0000");
    if (now !== codes) {
      codes = now;
      for (const el of elements) Prism.highlightElement(el);
    }
  };
  controller.store.subscribe(draw);
  draw();
}
