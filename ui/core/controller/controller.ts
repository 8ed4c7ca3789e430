import * as chatStore from "../chat-store";
import { isQuickAskKey } from "../quick-ask-keys";
import { defaultStore, type KeyValueStore } from "../storage";
import { applyAccent, applyTheme, readAccent, readTheme, storeAccent, storeTheme } from "./appearance";
import { createChatSaver } from "./chat-saver";
import { createChatsSlice } from "./chats-slice";
import { createEngineSlice, type EngineApi } from "./engine-slice";
import { initialState, type AppState } from "./state";
import { Store } from "./store";
import { createUiSlice } from "./ui-slice";

export interface ControllerDeps {
  engine: EngineApi;
  // Local storage unless a test gives its own; null when there is none.
  storage?: KeyValueStore | null;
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

  const store = new Store<AppState>(initialState(readTheme(storage), readAccent(storage)));

  const saver = createChatSaver(
    (chats) => chatStore.saveChats(chats, storage),
    () => store.get().chats,
    (saved) => {
      if (store.get().chatsUnsaved === saved) store.set({ chatsUnsaved: !saved });
    },
    deps.saveCoalesceMs,
  );
  const engine = createEngineSlice(store, deps.engine);
  const chats = createChatsSlice({
    store,
    engine: deps.engine,
    saver,
    saveActiveChatId: (id) => void chatStore.saveActiveChatId(id, storage),
    now,
  });
  const ui = createUiSlice(store, (model) => engine.startWatch(model));

  const { onPageLeft, ...chatActions } = chats;
  const actions = { ...ui, ...chatActions, onStartEngine: () => void engine.startManually() };

  const cleanups: (() => void)[] = [];
  const listen = <K extends string>(target: EventTarget, type: K, handler: (e: Event) => void) => {
    target.addEventListener(type, handler);
    cleanups.push(() => target.removeEventListener(type, handler));
  };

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

    // Both keys are read before anything is saved, so the first save writes
    // back what was loaded. A restored choice of the first chat is not stored.
    const loaded = chatStore.loadChats(storage);
    const storedId = chatStore.loadActiveChatId(storage);
    const active = loaded.find((c) => c.id === storedId) ?? loaded[0];
    store.set({ chats: loaded, activeChatId: active ? active.id : null });

    engine.startWatch(store.get().selectedModel);
    saver.now();

    listen(win, "keydown", (e) => {
      if (isQuickAskKey(e as KeyboardEvent)) {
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

  function stop() {
    engine.stopWatch();
    saver.flush();
    saver.dispose();
    for (const cleanup of cleanups.splice(0)) cleanup();
  }

  // The engine client is handed out too: the models page starts a chosen model itself.
  return { store, actions, engine: deps.engine, start, stop };
}

export type Controller = ReturnType<typeof createController>;
export type Actions = Controller["actions"];
