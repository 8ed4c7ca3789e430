import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DocumentHit, DocumentStatus } from "../bridge/commands";
import { createController } from "./controller";
import { openChat } from "./state";
import { chat, drive, FAKED_TIMERS, fakeEngine, MemoryChatDb, MemoryStorage } from "./test-fakes";

const CHATS = "orvane_desktop_chats_v1";
const ACTIVE = "orvane_desktop_active_chat_id";
const NEW_CHATS = "orvane-documents-new-chats";

const STATUS: DocumentStatus = {
  folders: [{ path: "/docs", files: 1, indexed: 1, unreadable: [], error: null }],
  files: 1,
  chunks: 3,
  pages: 3,
  indexing: null,
  embedder: { model: "embedder", installed: false, port: 8181, query_prefix: "" },
  full_text_only: true,
};
const HIT: DocumentHit = {
  file: "paper.pdf",
  path: "/docs/paper.pdf",
  page: 3,
  heading: "",
  excerpt: "The quasar lamp of Pharos point",
  text: "The quasar lamp of Pharos point.",
};

const stopAll: (() => void)[] = [];
let calls: { cmd: string; args: Record<string, unknown> }[] = [];
let search: () => Promise<unknown>;
beforeEach(() => {
  vi.useFakeTimers({ now: 1_750_000_000_000, ...FAKED_TIMERS });
  calls = [];
  search = async () => [HIT];
  window.__ORVANE_INTERNALS__ = {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push({ cmd, args });
      if (cmd === "document_status") return STATUS;
      if (cmd === "search_documents") return search();
      return null;
    },
  };
});
afterEach(() => {
  for (const stop of stopAll.splice(0)) stop();
  delete window.__ORVANE_INTERNALS__;
  vi.useRealTimers();
});

async function boot(entries: Record<string, string>) {
  const storage = new MemoryStorage(entries);
  const engine = fakeEngine();
  engine.online = true;
  const db = new MemoryChatDb();
  const controller = createController({ engine, storage, indexedDB: db.factory });
  controller.start();
  stopAll.push(controller.stop);
  const settled = () => drive(controller.settled());
  await settled();
  const send = async (text: string) => {
    controller.actions.setInput(text);
    controller.actions.onSend();
    await settled();
    await drive(new Promise((r) => setTimeout(r, 0)));
  };
  return { storage, engine, controller, a: controller.actions, state: () => controller.store.get(), send, db, settled };
}

describe("Use my documents", () => {
  it("is off in a chat from before; on, the excerpts go before the question and the answer names its sources", async () => {
    const { a, state, send, engine, db, settled } = await boot({ [CHATS]: JSON.stringify([chat("chat_1")]), [ACTIVE]: "chat_1" });
    await send("What lamp is at Pharos?");
    expect(calls.some((c) => c.cmd === "search_documents")).toBe(false);
    expect(engine.streams[0]!.messages).toEqual([{ role: "user", content: "What lamp is at Pharos?" }]);
    engine.streams[0]!.callbacks.onComplete("");

    a.onToggleUseDocuments();
    expect(openChat(state())!.useDocuments).toBe(true);
    await send("Which lamp is at Pharos?");
    expect(calls.find((c) => c.cmd === "search_documents")!.args).toEqual({
      query: "Which lamp is at Pharos?",
      embedding: null,
      limit: 5,
    });
    const sent = engine.streams[1]!.messages;
    expect(sent[0]!.role).toBe("system");
    expect(sent[0]!.content).toContain("excerpts from the user's own files");
    expect(sent[0]!.content).toContain("[1] paper.pdf, page 3:\nThe quasar lamp of Pharos point.");
    expect(sent.at(-1)).toEqual({ role: "user", content: "Which lamp is at Pharos?" });
    expect(openChat(state())!.messages.at(-1)!.sources).toEqual([
      { filename: "paper.pdf", pageOrSection: "page 3", snippet: "The quasar lamp of Pharos point" },
    ]);
    engine.streams[1]!.callbacks.onComplete("");
    await settled();
    expect((await db.chats())[0]!.useDocuments).toBe(true);

    a.onToggleUseDocuments();
    await send("And now?");
    expect(engine.streams[2]!.messages.some((m) => m.content.includes("excerpts"))).toBe(false);
    expect(openChat(state())!.messages.at(-1)!.sources).toBeUndefined();
  });

  it("sends the question alone when the search fails or finds nothing", async () => {
    const { send, engine, state } = await boot({ [NEW_CHATS]: "1" });
    search = async () => Promise.reject("the document index is in use by another program");
    await send("first");
    expect(openChat(state())!.useDocuments).toBe(true);
    search = async () => [];
    engine.streams[0]!.callbacks.onComplete("");
    await send("second");
    for (const stream of engine.streams) expect(stream.messages.every((m) => m.role === "user")).toBe(true);
    expect(openChat(state())!.messages.every((m) => m.sources === undefined)).toBe(true);
  });

  it("removes a folder by its id, which names it whatever bytes its path holds, and by its path on an older host", async () => {
    const { a } = await boot({});
    await a.onRemoveDocumentFolder({ ...STATUS.folders[0]!, id: 4, path: "/caf\uFFFD" });
    await a.onRemoveDocumentFolder({ ...STATUS.folders[0]!, path: "/docs" });
    expect(calls.filter((c) => c.cmd === "remove_document_folder").map((c) => c.args)).toEqual([
      { id: 4 },
      { path: "/docs" },
    ]);
  });

  it("starts new chats the way it was last set, and remembers that", async () => {
    const { a, state, storage } = await boot({});
    expect(state().documents.forNewChats).toBe(false);
    a.onToggleUseDocuments();
    expect(storage.map.get(NEW_CHATS)).toBe("1");
    a.onNewChat();
    expect(openChat(state())!.useDocuments).toBe(true);
    a.onToggleUseDocuments();
    a.onNewChat();
    expect(openChat(state())!.useDocuments).toBeUndefined();
    expect(storage.map.get(NEW_CHATS)).toBe("0");
  });
});
