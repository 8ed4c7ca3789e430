import { render } from "preact";
import "../../../core/theme.css";
import { App } from "../../../app/app";
import { openChatStore, type Chat, type ChatStore } from "../../../core/chat-store";
import { createController } from "../../../core/controller/controller";
import { EngineClient, type StreamCallbacks } from "../../../core/engine-client";
import { pickerCatalog } from "../../../core/models/catalog";
import { StorageKeys } from "../../../core/storage-keys";
import { loadAllPieces } from "../../../core/markdown/pieces";
import { mountBaseline } from "./baseline";
import { otherChats } from "./history";

// One run of the stream benchmark:
//   ?mode=incremental|baseline  how the answer is drawn
//   &store=new|old              the chat database, or the whole list as one
//                               local-storage value rewritten on every save
//   &other=<chars>              characters of other chats stored beforehand
//   &seed=1                     only store the other chats and stop (start-up runs)
// Marks "piece" before each increment is handed on and "rendered" once the
// whole answer is on screen; the runner reads them from a trace. Every frame
// the page draws while the answer streams is timed too.
const params = new URLSearchParams(location.search);
const mode = params.get("mode") === "baseline" ? "baseline" : "incremental";
const storeKind = params.get("store") === "old" ? "old" : "new";
const other = Number(params.get("other") ?? 0);

const probe = {
  pieces: 0,
  complete: false,
  error: "",
  storedChars: 0,
  // Main-thread time of each save call (for the database, the part before
  // its transaction commits elsewhere).
  saves: [] as number[],
  saveFailures: 0,
  frames: [] as number[],
  // Start-up: when the controller had its first chats (or found none), and
  // when the stored chats were in the list, and drawn.
  startedAt: 0,
  chatsLoadedAt: 0,
  chatsShownAt: 0,
};

// The old way: the whole list as one JSON value in local storage.
function oldStore(history: Chat[]): ChatStore {
  return {
    load: async () => ({ chats: history, keptAside: false }),
    async save(chats) {
      try {
        localStorage.setItem(StorageKeys.chats, JSON.stringify(chats));
        return true;
      } catch {
        return false;
      }
    },
  };
}

function timed(store: ChatStore): ChatStore {
  return {
    load: (options) => store.load(options),
    save(chats) {
      const t = performance.now();
      const saved = store.save(chats);
      probe.saves.push(performance.now() - t);
      void saved.then((ok) => ok || probe.saveFailures++);
      return saved;
    },
  };
}

async function seedDatabase(history: Chat[]) {
  const seed = openChatStore();
  await seed.load();
  if (!(await seed.save(history))) throw new Error("could not store the other chats");
}

async function storedAnswer(): Promise<string> {
  if (storeKind === "old") {
    try {
      return JSON.parse(localStorage.getItem(StorageKeys.chats) ?? "[]")[0]?.messages?.[1]?.content ?? "";
    } catch {
      return "";
    }
  }
  const { chats } = await openChatStore().load();
  return chats[0]?.messages?.[1]?.content ?? "";
}

let ended: () => void = () => {};
const answerEnded = new Promise<void>((resolve) => (ended = resolve));
let recording = false;

function recordFrames() {
  recording = true;
  const tick = (t: number) => {
    probe.frames.push(t);
    if (recording) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

async function main() {
  localStorage.clear();
  if (params.get("seed") === "1") {
    await new Promise<void>((resolve, reject) => {
      const request = indexedDB.deleteDatabase("orvane");
      request.onsuccess = () => resolve();
      request.onerror = () => reject(request.error);
    });
    const history = otherChats(other);
    probe.storedChars = JSON.stringify(history).length;
    await seedDatabase(history);
    Object.assign(window, { bench: { probe, seeded: true } });
    return;
  }

  const history = params.get("startup") === "1" ? [] : otherChats(other);
  if (params.get("startup") !== "1") {
    probe.storedChars = JSON.stringify(history).length;
    if (storeKind === "new") await seedDatabase(history);
  }

  const client = new EngineClient();
  const engine = {
    isServerOnline: () => client.isServerOnline(),
    probe: () => client.probe(),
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

  const controller = createController({
    engine,
    saveCoalesceMs: mode === "baseline" ? 0 : undefined,
    chatStore: timed(storeKind === "old" ? oldStore(history) : openChatStore()),
  });
  const root = document.getElementById("root")!;
  const unsubscribe = controller.store.subscribe((state) => {
    if (state.chats.length === 0 || probe.chatsLoadedAt) return;
    probe.chatsLoadedAt = performance.now();
    const shown = () => {
      if (root.querySelector(".sidebar-chat-title")) probe.chatsShownAt = performance.now();
      else requestAnimationFrame(shown);
    };
    requestAnimationFrame(shown);
    unsubscribe();
  });
  controller.start();
  void controller.loaded().then(() => (probe.startedAt = performance.now()));
  if (mode === "baseline") mountBaseline(controller, root);
  else render(<App controller={controller} models={pickerCatalog} />, root);
  await controller.settled();
  // The answer renderers are in before anything streams: loading them once
  // is start-up work, not work per piece.
  await loadAllPieces();

  // Resolves with the stored answer once the final text is on screen and
  // stored. The screen is only looked at after the answer has ended, so that
  // watching it adds nothing to the work being measured.
  async function finished(endWord: string): Promise<string> {
    await answerEnded;
    await new Promise<void>((resolve) => {
      const poll = () => {
        const shown = root.querySelector(".bubble-answer .markdown")?.textContent ?? "";
        if (shown.includes(endWord) && !root.querySelector(".streaming-row")) {
          performance.mark("rendered");
          recording = false;
          resolve();
          return;
        }
        requestAnimationFrame(poll);
      };
      requestAnimationFrame(poll);
    });
    await controller.settled();
    return storedAnswer();
  }

  Object.assign(window, {
    bench: {
      probe,
      online: () => controller.store.get().engineOnline,
      ready: () => probe.startedAt > 0 && (probe.chatsShownAt > 0 || other === 0),
      send(text: string) {
        controller.actions.onNewChat();
        controller.actions.setInput(text);
        recordFrames();
        controller.actions.onSend();
      },
      finished,
    },
  });
}

void main().catch((error: unknown) => {
  probe.error = String(error);
  Object.assign(window, { bench: { probe, failed: true } });
});
