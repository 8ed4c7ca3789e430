import * as chatStore from "../chat-store";
import type { Chat } from "../chat-store";
import { isSpotlightKey } from "../spotlight-keys";
import { defaultStore, type KeyValueStore } from "../storage";
import { applyAccent, applyTheme, readAccent, readTheme, storeAccent, storeTheme } from "./appearance";
import { createChatSaver } from "./chat-saver";
import { createChatsSlice } from "./chats-slice";
import { createDocumentsSlice, initialDocuments } from "./documents-slice";
import { createEngineSlice, type EngineApi } from "./engine-slice";
import { initialState, type AppState } from "./state";
import { readSettings, writeSettings, type ChatSettings } from "./chat-settings";
import { chatOptions, withSystemPrompt } from "./history";
import { requestAttention } from "../bridge/commands";
import { inHost } from "../bridge/host";
import type { RequestMessage, StreamCallbacks } from "../engine-client";
import { Store } from "./store";
import { createUiSlice } from "./ui-slice";
import { createModelsSlice } from "./models-slice";
import { createMemorySlice } from "./memory-slice";
import { createWorkersSlice } from "./workers-slice";
import { createChatFilesSlice } from "./chat-files-slice";
import { pooledBytes } from "../workers/report";

export interface ControllerDeps {
  engine: EngineApi;
  // Local storage unless a test gives its own; null when there is none.
  storage?: KeyValueStore | null;
  // Where chats are kept: the web view's IndexedDB unless a test gives its
  // own; null when there is none.
  indexedDB?: IDBFactory | null;
  // Another way of keeping chats altogether (the stream benchmark's old way).
  chatStore?: chatStore.ChatStore;
  window?: Window;
  now?: () => number;
  // How long increments of a streaming answer may wait to be saved; 0 saves
  // each one at once (the stream benchmark's baseline).
  saveCoalesceMs?: number;
}

// The root of the interface: all shared state and every action on it, free of
// any view framework. Views read `store` and call `actions`.
export function createController(deps: ControllerDeps) {
  const storage = deps.storage === undefined ? defaultStore() : deps.storage;
  const win = deps.window ?? window;
  const doc = win.document;
  const now = deps.now ?? Date.now;

  const store = new Store<AppState>(
    initialState(readTheme(storage), readAccent(storage), readSettings(storage), initialDocuments(storage)),
  );

  // An answer that ends while the window is not in front asks for the user's
  // attention (the desktop's urgency hint, a flashing taskbar button), when
  // they want to be told.
  const onAnswerEnded = () => {
    if (!store.get().settings.notifications || doc.hasFocus() || !inHost()) return;
    requestAttention().catch((error: unknown) => console.warn("Could not ask for attention:", error));
  };

  const chatDb =
    deps.chatStore ??
    chatStore.openChatStore(deps.indexedDB === undefined ? chatStore.defaultIndexedDB() : deps.indexedDB, storage);
  const saver = createChatSaver(
    (chats) => chatDb.save(chats),
    () => store.get().chats,
    (saved) => {
      if (store.get().chatsUnsaved === saved) store.set({ chatsUnsaved: !saved });
    },
    deps.saveCoalesceMs,
  );
  const engine = createEngineSlice(store, deps.engine);
  const documents = createDocumentsSlice({ store, storage, saveChats: () => saver.now() });
  // Exports, imports and the daily backup; it may ask for all chats loaded.
  const chatFiles = createChatFilesSlice({ store, saveChats: () => saver.now(), settled: () => settled(), storage, now });
  const chats = createChatsSlice({
    store,
    engine,
    saver,
    saveActiveChatId: (id) => void chatStore.saveActiveChatId(id, storage),
    now,
    onAnswerEnded,
    documents,
    onDeleted: (chat) => chatFiles.recordDeleted(chat),
  });
  const ui = createUiSlice(store, (model) => void engine.choose(model));
  // The models folder and the pulls into it, with a store of their own.
  const models = createModelsSlice();
  const memory = createMemorySlice();
  // The other computers, and the memory those that answered lend.
  const workers = createWorkersSlice();
  workers.store.subscribe((s) => memory.lend(pooledBytes(s.entries.map((e) => e.address), s.views)));

  const { onPageLeft, ...chatActions } = chats;
  const actions = {
    ...ui,
    ...chatActions,
    ...documents.actions,
    onStartEngine: () => void engine.startManually(),
    // "Chat with Model": resolves once the switch has begun, after any answer
    // being written has ended.
    onChatWithModel: (model: string) => engine.choose(model, true),
    onDismissKeptAside: () => store.set({ chatsKeptAside: false }),
    onChangeSettings: (change: Partial<ChatSettings>) => {
      const settings = { ...store.get().settings, ...change };
      store.set({ settings });
      writeSettings(settings, storage);
    },
  };

  const cleanups: (() => void)[] = [];
  const listen = <K extends string>(target: EventTarget, type: K, handler: (e: Event) => void) => {
    target.addEventListener(type, handler);
    cleanups.push(() => target.removeEventListener(type, handler));
  };

  let loading: Promise<void> = Promise.resolve();
  let showing: Promise<void> = Promise.resolve();

  function start() {
    const { accentColor, theme } = store.get();
    applyAccent(doc, accentColor);
    storeAccent(accentColor, storage);
    applyTheme(doc, theme);
    storeTheme(theme, storage);
    cleanups.push(
      store.subscribe((state, previous) => {
        if (state.accentColor !== previous.accentColor) {
          applyAccent(doc, state.accentColor);
          storeAccent(state.accentColor, storage);
        }
        if (state.theme !== previous.theme) {
          applyTheme(doc, state.theme);
          storeTheme(state.theme, storage);
        }
      }),
    );

    // The stored id is read before anything is saved. A restored choice of
    // the first chat is not stored.
    const storedId = chatStore.loadActiveChatId(storage);
    engine.startWatch();
    void documents.refresh();
    let shown!: () => void;
    showing = new Promise<void>((resolve) => (shown = resolve));
    const onPart = (part: Chat[], before: string | null) => {
      const state = store.get();
      // Chats made while the stored ones were loading stay in front of them.
      const have = new Set(state.chats.map((c) => c.id));
      const fresh = part.filter((c) => !have.has(c.id));
      const at = before === null ? -1 : state.chats.findIndex((c) => c.id === before);
      const chats = at === -1 ? [...state.chats, ...fresh] : [...state.chats.slice(0, at), ...fresh, ...state.chats.slice(at)];
      if (loadingFirst) {
        loadingFirst = false;
        const active = state.activeChatId ?? (part.find((c) => c.id === storedId) ?? state.chats[0] ?? part[0])?.id ?? null;
        store.set({ chats, activeChatId: active });
        // Saving may begin: it only ever touches chats it has been handed.
        saver.ready();
        shown();
      } else if (fresh.length > 0) {
        store.set({ chats });
      }
    };
    let loadingFirst = true;
    loading = chatDb
      .load({ openId: storedId, onPart })
      .then(({ chats: all, keptAside, unavailable }) => {
        // A store that hands over no parts gives the whole list here.
        if (loadingFirst) onPart(all, null);
        store.set({ chatsKeptAside: keptAside, chatsUnavailable: unavailable ?? null });
        // Chats made meanwhile, and repairs the store could not write yet.
        saver.ready();
        saver.now();
      })
      .catch((error: unknown) => {
        console.error("Could not load the stored chats:", error);
        saver.ready();
      })
      .finally(() => shown());
    // Once `loading` is this start's: the backup waits for every chat.
    chatFiles.startDaily();

    listen(win, "keydown", (e) => {
      if (isSpotlightKey(e as KeyboardEvent)) {
        e.preventDefault();
        actions.onToggleSpotlight();
      }
    });
    // A pending save of a live answer must not be lost with the page. A page
    // kept for going back keeps its answer running.
    listen(win, "pagehide", (e) => {
      if (!(e as PageTransitionEvent).persisted) onPageLeft();
      saver.flush();
    });
    listen(doc, "visibilitychange", () => {
      if (doc.visibilityState === "hidden") saver.flush();
    });
  }

  // Resolves once the newest stored chats and the open one are in the state
  // (the rest follow in the background), or loading failed.
  function loaded(): Promise<void> {
    return showing;
  }

  // Resolves once every stored chat is loaded and no save is running.
  async function settled() {
    await loading;
    await saver.idle();
  }

  // The window is about to close, and the page with it, perhaps before a
  // write under way has landed: an answer still arriving is marked as cut
  // short, and what is unsaved is written. Resolves once it has been.
  async function closing() {
    onPageLeft();
    saver.flush();
    await saver.idle();
  }

  function stop() {
    engine.stopWatch();
    documents.stop();
    chatFiles.stop();
    saver.flush();
    saver.dispose();
    for (const cleanup of cleanups.splice(0)) cleanup();
  }

  // Answers of the spotlight overlay go through the controller too, so that a
  // switch of models waits for them.
  const spotlight = {
    streamChat: (model: string, messages: RequestMessage[], callbacks: StreamCallbacks) => {
      const { settings } = store.get();
      return engine.streamChat(model, withSystemPrompt(settings.systemPrompt, messages), callbacks, chatOptions(settings));
    },
  };
  return { store, actions, models, memory, workers, chatFiles, engine: spotlight, start, stop, loaded, settled, closing };
}

export type Controller = ReturnType<typeof createController>;
export type Actions = Controller["actions"];
