import { vi } from "vitest";
import type { KeyValueStore } from "../storage";
import type { StreamCallbacks } from "../engine-client";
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
  chats(): Chat[] {
    return JSON.parse(this.map.get("orvane_desktop_chats_v1") ?? "null");
  }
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
}

// An engine whose answers and starts the test hands out by hand.
export function fakeEngine() {
  const engine = {
    online: false,
    starts: [] as { model: string; finish: (ok: boolean) => void }[],
    streams: [] as Stream[],
    isServerOnline: vi.fn(async () => engine.online),
    startEngine: vi.fn((model: string) => {
      const done = deferred<boolean>();
      engine.starts.push({ model, finish: done.resolve });
      return done.promise;
    }),
    streamChat: vi.fn(async (model: string, messages: { role: string; content: string }[], callbacks: StreamCallbacks) => {
      engine.streams.push({ model, messages, callbacks });
      return () => {};
    }),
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
