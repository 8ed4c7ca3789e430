import { render } from "preact";
import "../../../core/theme.css";
import { App } from "../../../core/app";
import { createController } from "../../../core/controller/controller";
import { EngineClient, type StreamCallbacks } from "../../../core/engine-client";
import { pickerCatalog } from "../../../panels/model-catalog";
import { StorageKeys } from "../../../core/storage-keys";
import { mountBaseline } from "./baseline";
import { otherChats } from "./history";

// One run of the stream benchmark: ?mode=incremental|baseline&other=<chars>.
// Marks "piece" before each increment is handed on and "rendered" once the
// whole answer is on screen; the runner reads them from a trace.
const params = new URLSearchParams(location.search);
const mode = params.get("mode") === "baseline" ? "baseline" : "incremental";
const other = Number(params.get("other") ?? 0);

localStorage.clear();
const history = otherChats(other);
localStorage.setItem(StorageKeys.chats, JSON.stringify(history));

const probe = { pieces: 0, complete: false, error: "", storedChars: 0 };
const client = new EngineClient();
const engine = {
  isServerOnline: () => client.isServerOnline(),
  startEngine: (model: string) => client.startEngine(model),
  streamChat: (model: string, messages: { role: string; content: string }[], cb: StreamCallbacks) =>
    client.streamChat(model, messages, {
      onToken(text) {
        performance.mark("piece");
        probe.pieces++;
        cb.onToken(text);
      },
      onComplete(text) {
        cb.onComplete(text);
        probe.complete = true;
        ended();
      },
      onError(message) {
        probe.error = message;
        cb.onError(message);
        ended();
      },
    }),
};

const controller = createController({ engine, saveCoalesceMs: mode === "baseline" ? 0 : undefined });
controller.start();
probe.storedChars = (localStorage.getItem(StorageKeys.chats) ?? "").length;
const root = document.getElementById("root")!;
if (mode === "baseline") mountBaseline(controller, root);
else render(<App controller={controller} models={pickerCatalog} />, root);

// Resolves with the stored answer once the final text is on screen. The
// screen is only looked at after the answer has ended, so that watching it
// adds nothing to the work being measured.
let ended: () => void = () => {};
const answerEnded = new Promise<void>((resolve) => (ended = resolve));

async function finished(endWord: string): Promise<string> {
  await answerEnded;
  return new Promise((resolve) => {
    const poll = () => {
      const shown = root.querySelector(".bubble-answer .markdown")?.textContent ?? "";
      if (shown.includes(endWord) && !root.querySelector(".streaming-row")) {
        performance.mark("rendered");
        const chats = JSON.parse(localStorage.getItem(StorageKeys.chats) ?? "[]");
        resolve(chats[0]?.messages?.[1]?.content ?? "");
        return;
      }
      requestAnimationFrame(poll);
    };
    requestAnimationFrame(poll);
  });
}

Object.assign(window, {
  bench: {
    probe,
    online: () => controller.store.get().engineOnline,
    send(text: string) {
      controller.actions.onNewChat();
      controller.actions.setInput(text);
      controller.actions.onSend();
    },
    finished,
  },
});
