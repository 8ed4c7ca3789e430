import type { Canceller, ChatOptions, EngineClient, RequestMessage, StreamCallbacks } from "../engine-client";
import { startArgs } from "./chat-settings";
import type { Store } from "./store";
import type { AppState } from "./state";

export type EngineApi = Pick<EngineClient, "isServerOnline" | "probe" | "startEngine" | "streamChat">;

export const CHECK_INTERVAL_MS = 3500;

// Watches the engine: a check at once and every 3500 ms. The engine counts as
// online while it answers its health check, whatever model it serves.
//
// Which model is used follows the user. Until they choose one in this run, a
// model the engine already serves becomes the selected one: the engine
// outlives the program, and the model it serves is the one the user last
// chatted with. An explicit choice of another model asks the host for a
// replacement, once per choice, and only when no answer is being written:
// replacing the engine cuts whatever it is streaming. An engine that cannot
// replace itself goes on answering with what it serves.
//
// When the engine is down, it is started with the selected model, once per
// model chosen. Results that come back after the watch was stopped change
// nothing.
export function createEngineSlice(store: Store<AppState>, engine: EngineApi) {
  let timer: ReturnType<typeof setInterval> | undefined;
  let watching = false;
  // The user chose a model in this run.
  let chosen = false;
  // The model a start or replacement was last asked for; not asked again.
  let askedFor: string | null = null;
  let firstCheck: Promise<void> = Promise.resolve();
  // The start that counts now; a newer one withdraws it, which then runs on
  // unreported, so a start abandoned for another choice changes nothing.
  let pending: { model: string; run: Promise<void>; token: object } | null = null;

  // "starting..." shows while the start that counts is running.
  const starts = new Set<object>();
  const showStarts = () => {
    const starting = starts.size > 0;
    if (store.get().engineStarting !== starting) store.set({ engineStarting: starting });
  };
  const withdraw = (token: object) => {
    if (starts.delete(token)) showStarts();
  };

  // Answers being written (the chat's and the spotlight overlay's), and who
  // waits for there to be none.
  let answering = 0;
  let idleWaiters: (() => void)[] = [];
  const whenIdle = () =>
    answering === 0 ? Promise.resolve() : new Promise<void>((resolve) => idleWaiters.push(resolve));
  const answerEnded = () => {
    answering--;
    if (answering > 0) return;
    const waiters = idleWaiters;
    idleWaiters = [];
    for (const resolve of waiters) resolve();
  };

  // Every start of the engine, this window's own and one a message finds
  // needed, goes through here: with the context window and threads the user
  // set, and noted, so the settings page can tell what the engine runs with.
  function launch(model: string): Promise<boolean> {
    const args = startArgs(store.get().settings);
    store.set({ engineStartedWith: args });
    return engine.startEngine(model, args);
  }

  function start(model: string) {
    askedFor = model;
    if (pending) withdraw(pending.token);
    const token = {};
    const counts = () => pending?.token === token && watching;
    const run = (async () => {
      if (answering > 0) {
        store.set({ switchWaiting: model });
        await whenIdle();
        if (store.get().switchWaiting === model) store.set({ switchWaiting: null });
        if (!counts()) return;
      }
      starts.add(token);
      showStarts();
      await launch(model);
      if (!counts()) return;
      withdraw(token);
      await check();
    })().then(() => {});
    pending = { model, run, token };
    void run.finally(() => {
      if (pending?.token === token) pending = null;
    });
  }

  // Resolves with what the engine lists, or null when it lists nothing or is down.
  async function check(): Promise<string[] | null> {
    const { online, served } = await engine.probe();
    if (!watching) return null;
    if (store.get().engineOnline !== online) store.set({ engineOnline: online });
    const model = store.get().selectedModel;
    if (!online) {
      if (askedFor !== model) start(model);
      return null;
    }
    if (served === null || served.includes(model)) {
      // What an earlier choice was starting is not needed any more.
      if (pending && pending.model !== model) {
        withdraw(pending.token);
        pending = null;
      }
      return served;
    }
    if (!chosen) store.set({ selectedModel: served[0]! });
    else if (askedFor !== model) start(model);
    return served;
  }

  function stopWatch() {
    watching = false;
    clearInterval(timer);
    if (pending) withdraw(pending.token);
    pending = null;
  }

  function startWatch() {
    stopWatch();
    watching = true;
    timer = setInterval(() => void check(), CHECK_INTERVAL_MS);
    firstCheck = check().then(() => {});
  }

  // An explicit choice. Resolves once its start or replacement, if one is
  // needed, has begun: after any answer being written has ended. An engine
  // that does not say what it serves is asked to serve the model only with
  // `ask` ("Chat with Model"): a replacement of a model it may well be serving
  // cuts nothing then, since the host leaves the same model running.
  async function choose(model: string, ask = false): Promise<void> {
    chosen = true;
    if (store.get().selectedModel !== model) {
      store.set({ selectedModel: model });
      askedFor = null;
    }
    const served = await check();
    if (ask && served === null && askedFor !== model && watching) start(model);
    await whenIdle();
  }

  async function startManually() {
    if (store.get().engineStarting) return;
    start(store.get().selectedModel);
    await pending?.run;
  }

  // Every answer goes through here, so that a replacement knows when none
  // is being written.
  async function streamChat(
    model: string,
    messages: RequestMessage[],
    callbacks: StreamCallbacks,
    options?: ChatOptions,
  ): Promise<Canceller> {
    answering++;
    let ended = false;
    const end = () => {
      if (ended) return;
      ended = true;
      answerEnded();
    };
    try {
      const cancel = await engine.streamChat(model, messages, {
        ...callbacks,
        onComplete: (answer) => {
          end();
          callbacks.onComplete(answer);
        },
        onError: (message) => {
          end();
          callbacks.onError(message);
        },
      }, { ...options, start: launch });
      return () => {
        end();
        cancel();
      };
    } catch (error) {
      end();
      throw error;
    }
  }

  // Resolves once the first check and the start or replacement that counts
  // are over, so that a message goes to the model that was chosen.
  async function ready() {
    await firstCheck;
    while (pending) {
      const seen = pending.run;
      await seen;
      if (pending?.run === seen) return;
    }
  }

  return { startWatch, stopWatch, startManually, choose, streamChat, ready };
}

export type EngineSlice = ReturnType<typeof createEngineSlice>;
