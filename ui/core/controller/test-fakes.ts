import { vi } from "vitest";
import { IDBFactory, IDBObjectStore } from "fake-indexeddb";
import type { KeyValueStore } from "../storage";
import type { ChatOptions, StreamCallbacks } from "../engine-client";
import type { Chat } from "../chat-store";

// Local storage as the page sees it, with a switch to make writes fail the
// way a full quota does.
export class MemoryStorage implements KeyValueStore {
  readonly map = new Map<string, string>();
  readonly writes: string[] = [];
  failWrites = false;

  constructor(entries: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(entries)) this.map.set(k, v);
  }
  getItem(key: string) {
    return this.map.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.writes.push(key);
    if (this.failWrites) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    this.map.set(key, value);
  }
}

// Every timer the tests fake, except setImmediate: the in-memory IndexedDB
// runs its requests on it, and must go on doing so while the clock stands.
export const FAKED_TIMERS: { toFake: NonNullable<Parameters<typeof vi.useFakeTimers>[0]>["toFake"] } = {
  toFake: [
    "setTimeout",
    "clearTimeout",
    "setInterval",
    "clearInterval",
    "Date",
    "requestAnimationFrame",
    "cancelAnimationFrame",
    "requestIdleCallback",
    "cancelIdleCallback",
    "performance",
  ],
};

// Waits for a promise that depends on database requests, letting timers that
// are due run in between without moving the faked clock.
export async function drive<T>(promise: Promise<T>): Promise<T> {
  let done = false;
  const result = promise.finally(() => (done = true));
  while (!done) {
    await new Promise((resolve) => setImmediate(resolve));
    if (vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(0);
  }
  return result;
}

function request<T>(r: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

// The web view's IndexedDB, in memory, with a look at the chat records and a
// switch to make writes fail the way a full disk does.
export class MemoryChatDb {
  readonly factory = new IDBFactory();

  // The stored chats in list order.
  async chats(): Promise<Chat[]> {
    return (await this.records()).map(([, record]) => (record as { chat: Chat }).chat);
  }

  async records(store = "chats"): Promise<[IDBValidKey, unknown][]> {
    return drive(
      (async () => {
        // Looking must not create the database: an absent one holds nothing.
        const open = this.factory.open("orvane");
        open.onupgradeneeded = () => open.transaction!.abort();
        const db = await request(open).catch(() => null);
        if (!db) return [];
        try {
          if (!db.objectStoreNames.contains(store)) return [];
          const tx = db.transaction(store);
          const keys = await request(tx.objectStore(store).getAllKeys());
          const values = await request(tx.objectStore(store).getAll());
          const rows = keys.map((k, i): [IDBValidKey, unknown] => [k, values[i]]);
          const order = (v: unknown) => (v as { order?: number }).order ?? 0;
          return store === "chats" ? rows.sort((a, b) => order(a[1]) - order(b[1])) : rows;
        } finally {
          db.close();
        }
      })(),
    );
  }

  // Puts raw values under the given keys, creating the database as the
  // program does when it is not there yet.
  async put(store: string, entries: [IDBValidKey, unknown][]): Promise<void> {
    return drive(
      (async () => {
        const open = this.factory.open("orvane", 1);
        open.onupgradeneeded = () => {
          open.result.createObjectStore("chats");
          open.result.createObjectStore("aside", { autoIncrement: true });
          open.result.createObjectStore("meta");
        };
        const db = await request(open);
        const tx = db.transaction(store, "readwrite");
        for (const [k, v] of entries) tx.objectStore(store).put(v, k);
        await new Promise((resolve) => (tx.oncomplete = resolve));
        db.close();
      })(),
    );
  }
}

// Makes every write transaction abort, as a full disk or quota does, until
// the returned function is called.
export function failDatabaseWrites(): () => void {
  const put = IDBObjectStore.prototype.put;
  const spy = vi.spyOn(IDBObjectStore.prototype, "put").mockImplementation(function (this: IDBObjectStore, ...args) {
    const r = put.apply(this, args as Parameters<typeof put>);
    this.transaction.abort();
    return r;
  });
  return () => spy.mockRestore();
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

export interface Stream {
  model: string;
  messages: { role: string; content: string }[];
  callbacks: StreamCallbacks;
  cancelled: boolean;
}

// An engine whose answers and starts the test hands out by hand.
export function fakeEngine() {
  const engine = {
    online: false,
    // The model the engine serves while online; null: any model asked for.
    served: null as string | null,
    starts: [] as { model: string; finish: (ok: boolean) => void }[],
    streams: [] as Stream[],
    isServerOnline: vi.fn(async () => engine.online),
    probe: vi.fn(async () => ({ online: engine.online, served: engine.online && engine.served !== null ? [engine.served] : null })),
    startEngine: vi.fn((model: string) => {
      const done = deferred<boolean>();
      engine.starts.push({ model, finish: done.resolve });
      return done.promise;
    }),
    streamChat: vi.fn(
      async (model: string, messages: { role: string; content: string }[], callbacks: StreamCallbacks, _options?: ChatOptions) => {
      const stream: Stream = { model, messages, callbacks, cancelled: false };
      engine.streams.push(stream);
      return () => void (stream.cancelled = true);
      },
    ),
  };
  return engine;
}

export const chat = (id: string, messages: Chat["messages"] = [], title = "t"): Chat => ({
  id,
  title,
  model: "gemma-2b",
  createdAt: 1,
  updatedAt: 1,
  messages,
});

/** A chat of one exchange, created and last changed at the given times. */
export const datedChat = (id: string, createdAt: number, updatedAt = createdAt): Chat => ({
  id,
  title: `title of ${id}`,
  model: "gemma-2b",
  createdAt,
  updatedAt,
  messages: [
    { id: `msg_${createdAt}_u`, role: "user", content: "Hi", timestamp: createdAt },
    { id: `msg_${createdAt}_a`, role: "assistant", content: "Hello", timestamp: createdAt },
  ],
});
