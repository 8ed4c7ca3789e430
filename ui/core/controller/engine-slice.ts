import type { EngineClient } from "../engine-client";
import type { Store } from "./store";
import type { AppState } from "./state";

export type EngineApi = Pick<EngineClient, "isServerOnline" | "startEngine" | "streamChat">;

export const CHECK_INTERVAL_MS = 3500;

interface Watch {
  stopped: boolean;
  timer?: ReturnType<typeof setInterval>;
  start?: object;
}

// Watches the engine for the selected model: a check at once, an automatic
// start when the engine is down or serving another model, and a check every
// 3500 ms. The engine counts as online only while it serves the selected
// model, so "starting..." shows until a switch has happened. Results that
// come back after their watch was stopped change nothing.
export function createEngineSlice(store: Store<AppState>, engine: EngineApi) {
  let watch: Watch | null = null;

  // "starting..." shows while any start that still counts is running. A
  // stopped watch withdraws its start, which then runs on unreported; this way
  // a start abandoned by a model change cannot leave the button disabled.
  const starts = new Set<object>();
  const showStarts = () => {
    const starting = starts.size > 0;
    if (store.get().engineStarting !== starting) store.set({ engineStarting: starting });
  };
  const beginStart = () => {
    const token = {};
    starts.add(token);
    showStarts();
    return token;
  };
  const endStart = (token: object | undefined) => {
    if (token && starts.delete(token)) showStarts();
  };

  function stopWatch() {
    if (!watch) return;
    watch.stopped = true;
    clearInterval(watch.timer);
    endStart(watch.start);
    watch = null;
  }

  function startWatch(model: string) {
    stopWatch();
    const w: Watch = { stopped: false };
    watch = w;
    const check = async () => {
      const online = await engine.isServerOnline(model);
      if (!w.stopped) store.set({ engineOnline: online });
      return online;
    };
    w.timer = setInterval(() => void check(), CHECK_INTERVAL_MS);
    void (async () => {
      if ((await check()) || w.stopped) return;
      w.start = beginStart();
      await engine.startEngine(model);
      if (w.stopped) return;
      endStart(w.start);
      w.start = undefined;
      await check();
    })();
  }

  async function startManually() {
    if (store.get().engineStarting) return;
    const token = beginStart();
    const model = store.get().selectedModel;
    try {
      await engine.startEngine(model);
      store.set({ engineOnline: await engine.isServerOnline(model) });
    } finally {
      endStart(token);
    }
  }

  return { startWatch, stopWatch, startManually };
}
