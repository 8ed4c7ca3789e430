import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { IDBObjectStore } from "fake-indexeddb";
import {
  loadActiveChatId,
  MAX_KEPT_ASIDE,
  OPEN_LIMIT_MS,
  openChatStore,
  saveActiveChatId,
  type Chat,
} from "./chat-store";
import { datedChat, drive, failDatabaseWrites, FAKED_TIMERS, MemoryChatDb, MemoryStorage } from "./controller/test-fakes";

const CHATS = "orvane_desktop_chats_v1";
const MOVED = "orvane-chats-moved";

const chat = datedChat;

let db: MemoryChatDb;
let storage: MemoryStorage;
let logged: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  db = new MemoryChatDb();
  storage = new MemoryStorage();
  logged = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

// One start of the program: a fresh store on the same database and storage.
async function start(factory: IDBFactory | null = db.factory) {
  const store = openChatStore(factory, storage);
  const loaded = await drive(store.load());
  return { store, ...loaded, save: (chats: Chat[]) => drive(store.save(chats)) };
}

describe("chat database", () => {
  it("starts with no chats when nothing is stored, and keeps the open chat's id as plain text", async () => {
    expect(await start()).toMatchObject({ chats: [], keptAside: false });
    expect(loadActiveChatId(storage)).toBeNull();
    saveActiveChatId("chat_1", storage);
    expect(storage.map.get("orvane_desktop_active_chat_id")).toBe("chat_1");
    expect(loadActiveChatId(storage)).toBe("chat_1");
  });

  it("keeps new chats in front, changes and deletions across restarts, writing only what changed", async () => {
    const first = await start();
    const [a, b, c] = [chat("chat_1", 1000), chat("chat_2", 2000), chat("chat_3", 3000)];
    expect(await first.save([b, a])).toBe(true);
    const puts = vi.spyOn(IDBObjectStore.prototype, "put");
    const grown = { ...a, updatedAt: 5000, messages: [...a.messages, { ...a.messages[1]!, id: "msg_5000_a", content: "More" }] };
    expect(await first.save([c, b, grown])).toBe(true);
    expect(puts.mock.calls.map(([, key]) => key).sort()).toEqual(["chat_1", "chat_3"]);

    const second = await start();
    expect(second.chats).toEqual([c, b, grown]);
    const d = chat("chat_4", 4000);
    expect(await second.save([d, c, grown])).toBe(true);
    expect((await start()).chats).toEqual([d, c, grown]);
  });

  it("a failed write keeps nothing back: the next save stores every change since the last good one", async () => {
    const { save } = await start();
    const a = chat("chat_1", 1000);
    await save([a]);
    const restore = failDatabaseWrites();
    const b = chat("chat_2", 2000);
    expect(await save([b, a])).toBe(false);
    expect(await save([b])).toBe(false);
    expect(logged).toHaveBeenCalledWith("Failed to save chats:", expect.anything());
    expect(await db.chats()).toEqual([a]);
    restore();
    const c = chat("chat_3", 3000);
    expect(await save([c, b])).toBe(true);
    expect(await db.chats()).toEqual([c, b]);
  });

  it("without IndexedDB shows the chats kept in local storage and reports every save as failed", async () => {
    storage.map.set(CHATS, JSON.stringify([chat("chat_1", 1000)]));
    const { chats, save } = await start(null);
    expect(chats).toEqual([chat("chat_1", 1000)]);
    expect(await save(chats)).toBe(false);
    expect(storage.map.get(CHATS)).toBe(JSON.stringify([chat("chat_1", 1000)]));
  });
});

describe("a long history", () => {
  const many = Array.from({ length: 450 }, (_, i) => chat(`chat_${i}`, 10_000 - i));
  const seed = async () => {
    // Written as the version before the order index wrote them: the index is added on opening.
    await db.put("meta", [["migrated", { chats: many.length }]]);
    await db.put("chats", many.map((c, i): [string, unknown] => [c.id, { order: i - 100, chat: c }]));
  };

  it("hands over the newest chats and the open one first, then the rest in parts that rebuild the list", async () => {
    await seed();
    const parts: [string[], string | null][] = [];
    const store = openChatStore(db.factory, storage);
    const loaded = await drive(store.load({ openId: "chat_400", onPart: (p, before) => parts.push([p.map((c) => c.id), before]) }));
    expect(loaded.chats).toEqual(many);
    const [first, ...rest] = parts;
    expect(first![0]).toEqual([...many.slice(0, first![0].length - 1).map((c) => c.id), "chat_400"]);
    expect(first![0].length).toBeLessThan(100);
    // Put together the way the receiver is told to, the parts are the list.
    const list = [...first![0]];
    for (const [ids, before] of rest) list.splice(before === null ? list.length : list.indexOf(before), 0, ...ids);
    expect(list).toEqual(many.map((c) => c.id));
  });
});

describe("moving chats out of local storage", () => {
  const old = JSON.stringify([chat("chat_2", 2000), chat("chat_1", 1000)]);

  it("copies the list once, in its order, and leaves the old value as it was", async () => {
    storage.map.set(CHATS, old);
    const first = await start();
    expect(first.chats).toEqual(JSON.parse(old));
    expect(await db.chats()).toEqual(JSON.parse(old));
    expect(storage.map.get(CHATS)).toBe(old);
    // Only the mark that the chats have moved.
    expect(storage.writes).toEqual([MOVED]);

    // Once copied, the old value is no longer read: chats deleted since stay deleted.
    await first.save([]);
    expect((await start()).chats).toEqual([]);
    expect(storage.map.get(CHATS)).toBe(old);
  });

  // Each breaks one step of the first start's copy.
  const breaks: [string, () => { mockRestore(): void }][] = [
    ["the database cannot be opened", () => vi.spyOn(db.factory, "open").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    })],
    ["the copy is cut short", () => {
      const put = IDBObjectStore.prototype.put;
      return vi.spyOn(IDBObjectStore.prototype, "put").mockImplementationOnce(function (this: IDBObjectStore, ...args) {
        const request = put.apply(this, args as Parameters<typeof put>);
        this.transaction.abort();
        return request;
      });
    }],
    ["the copy reads back wrong", () => {
      const getAll = IDBObjectStore.prototype.getAll;
      return vi.spyOn(IDBObjectStore.prototype, "getAll").mockImplementationOnce(function (this: IDBObjectStore) {
        return getAll.call(this, "no such key");
      });
    }],
  ];

  it.each(breaks)("when %s, shows the old chats and copies them again at the next start", async (_name, breakIt) => {
    storage.map.set(CHATS, old);
    const broken = breakIt();
    expect((await start()).chats).toEqual(JSON.parse(old));
    broken.mockRestore();
    expect(await db.records("meta")).toEqual([]);

    const next = await start();
    expect(next.chats).toEqual(JSON.parse(old));
    expect(await db.chats()).toEqual(JSON.parse(old));
    expect(storage.map.get(CHATS)).toBe(old);
    expect(storage.writes).toEqual([MOVED]);
  });

  it.each<[string, (factory: IDBFactory) => void]>([
    [
      "cannot be opened",
      (factory) =>
        vi.spyOn(factory, "open").mockImplementation(() => {
          throw new DOMException("denied", "SecurityError");
        }),
    ],
    // A request whose events never come.
    ["never finishes opening", (factory) => vi.spyOn(factory, "open").mockImplementation(() => ({}) as IDBOpenDBRequest)],
  ])("once the chats have moved, a database that %s shows no out-of-date list and writes over nothing", async (_name, breakIt) => {
    storage.map.set(CHATS, old);
    await (await start()).save([chat("chat_3", 3000)]);
    breakIt(db.factory);
    vi.useFakeTimers(FAKED_TIMERS);
    try {
      const store = openChatStore(db.factory, storage);
      const loading = store.load();
      await vi.advanceTimersByTimeAsync(OPEN_LIMIT_MS);
      const broken = { ...(await drive(loading)), save: (chats: Chat[]) => drive(store.save(chats)) };
      expect(broken).toMatchObject({ chats: [], keptAside: false, unavailable: expect.any(String) });
      expect(await broken.save([chat("chat_4", 4000)])).toBe(false);
    } finally {
      vi.useRealTimers();
      vi.restoreAllMocks();
    }
    expect(storage.map.get(CHATS)).toBe(old);
    expect(await db.chats()).toEqual([chat("chat_3", 3000)]);
    expect((await start()).chats).toEqual([chat("chat_3", 3000)]);
  });

  it("marks chats moved by an earlier version at the next start", async () => {
    storage.map.set(CHATS, old);
    await start();
    storage.map.delete(MOVED);
    expect((await start()).chats).toEqual(JSON.parse(old));
    expect(storage.map.get(MOVED)).toBe("1");
  });

  it("when the copy fails, the next save copies the whole list as it is then", async () => {
    storage.map.set(CHATS, old);
    const restore = failDatabaseWrites();
    const first = await start();
    restore();
    const added = chat("chat_3", 3000);
    expect(await first.save([added, ...first.chats.slice(1)])).toBe(true);
    expect((await start()).chats).toEqual([added, chat("chat_1", 1000)]);
    expect(storage.map.get(CHATS)).toBe(old);
  });
});

describe("damaged chats", () => {
  const good = chat("chat_1", 1000);
  const noTime = { id: "msg_1_u", role: "user", content: "When was this sent?" };
  const cut = { id: "msg_1_a", role: "assistant", content: "cut", timestamp: 1, interrupted: { why: 1 } };
  const marked = { ...good, id: "chat_7", messages: [{ ...good.messages[0]!, }, { ...good.messages[1]!, interrupted: "connection reset" }] };

  it.each([
    { name: "not JSON", old: '[{"id":"chat_1",', chats: [], keptAside: true },
    { name: "JSON but not a list", old: '{"chat_1":{}}', chats: [], keptAside: true },
    { name: "null", old: "null", chats: [], keptAside: true },
    {
      name: "a message without its timestamp",
      old: JSON.stringify([{ ...good, messages: [noTime] }]),
      chats: [{ ...good, messages: [{ ...noTime, timestamp: 0 }] }],
      keptAside: false,
    },
    {
      name: "entries that are not chats or messages",
      old: JSON.stringify([42, { id: "chat_2", createdAt: "yesterday", updatedAt: 5, messages: [{ role: "user", content: "  What is a GGUF file, and why so large?" }, 7, cut] }]),
      chats: [{
        id: "chat_2",
        title: "What is a GGUF file, and why so ",
        model: "gemma-2b",
        createdAt: 0,
        updatedAt: 5,
        messages: [
          { id: "msg_restored_0", role: "user", content: "  What is a GGUF file, and why so large?", timestamp: 0 },
          { id: "msg_1_a", role: "assistant", content: "cut", timestamp: 1 },
        ],
      }],
      keptAside: true,
    },
    {
      name: "an answer marked as cut short, which is not damage",
      old: JSON.stringify([marked]),
      chats: [marked],
      keptAside: false,
    },
    {
      name: "two chats with one id",
      old: JSON.stringify([good, { ...good, title: "twin" }]),
      chats: [good, { ...good, id: "chat_1_2", title: "twin" }],
      keptAside: false,
    },
  ])("an old list with $name is copied repaired, the old value kept, and saving goes on", async ({ old, chats, keptAside }) => {
    storage.map.set(CHATS, old);
    const first = await start();
    expect(first).toMatchObject({ chats, keptAside });
    expect(await db.chats()).toEqual(chats);
    expect(await first.save([chat("chat_9", 9000), ...first.chats])).toBe(true);
    expect(storage.map.get(CHATS)).toBe(old);

    // Told once: the next start reads the repaired copy.
    const second = await start();
    expect(second).toMatchObject({ chats: [chat("chat_9", 9000), ...chats], keptAside: false });
  });

  it("sets unreadable records aside, writes repaired ones back repaired, and loads the rest", async () => {
    const repairedNoTime = { ...good, id: "chat_3", messages: [{ ...noTime, timestamp: 0 }] };
    await db.put("meta", [["migrated", { chats: 0 }]]);
    const raw: [string, unknown][] = [
      ["chat_1", { order: 1, chat: good }],
      ["chat_2", "not a record"],
      ["chat_3", { order: 3, chat: { ...good, id: "chat_3", messages: [noTime] } }],
      ["chat_4", { order: 4, chat: 42 }],
      ["chat_5", { chat: { ...good, id: "another id" } }],
      ["chat_6", { order: 0, chat: { ...good, id: "chat_6", messages: [{ role: "robot" }] } }],
    ];
    await db.put("chats", raw);

    const first = await start();
    expect(first.keptAside).toBe(true);
    expect(first.chats).toEqual([{ ...good, id: "chat_6", messages: [] }, good, repairedNoTime, { ...good, id: "chat_5" }]);
    const byKey = (a: unknown, b: unknown) => ((a as { key: string }).key < (b as { key: string }).key ? -1 : 1);
    expect((await db.records("aside")).map(([, v]) => v).sort(byKey)).toEqual([
      { keptAt: expect.any(Number), key: "chat_2", value: "not a record" },
      { keptAt: expect.any(Number), key: "chat_3", value: raw[2]![1] },
      { keptAt: expect.any(Number), key: "chat_4", value: raw[3]![1] },
      { keptAt: expect.any(Number), key: "chat_5", value: raw[4]![1] },
      { keptAt: expect.any(Number), key: "chat_6", value: raw[5]![1] },
    ]);

    const second = await start();
    expect(second).toMatchObject({ chats: first.chats, keptAside: false });
    expect(await db.records("aside")).toHaveLength(5);
  });

  it("keeps at most a bounded number of records aside; the others stay where they are and saving goes on", async () => {
    await db.put("meta", [["migrated", { chats: 0 }]]);
    const bad = Array.from({ length: MAX_KEPT_ASIDE + 5 }, (_, i): [string, unknown] => [`chat_bad_${i}`, i]);
    await db.put("chats", bad);

    const first = await start();
    expect(first).toMatchObject({ chats: [], keptAside: true });
    expect(await db.records("aside")).toHaveLength(MAX_KEPT_ASIDE);
    expect((await db.records()).map(([key]) => key)).toHaveLength(5);
    expect(await first.save([good])).toBe(true);

    const second = await start();
    expect(second.chats).toEqual([good]);
    expect(await db.records("aside")).toHaveLength(MAX_KEPT_ASIDE);
  });
});
