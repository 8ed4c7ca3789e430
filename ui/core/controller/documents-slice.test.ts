import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { DocumentHit, DocumentStatus } from "../bridge/commands";
import { createController } from "./controller";
import { EMBEDDER_PULL_POLL_MS, STATUS_POLL_MS } from "./documents-slice";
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

// The bridge's module is loaded on the first host call, in real time that
// the faked timers cannot move; loaded here, it is there when a question goes.
beforeAll(() => import("../bridge/invoke"));

const stopAll: (() => void)[] = [];
let calls: { cmd: string; args: Record<string, unknown> }[] = [];
let search: () => Promise<unknown>;
// What the host says of the embedding model's pull: its command's answer and
// the record it reads back, in turn.
let pullAnswer: () => Promise<unknown>;
let pullRecords: unknown[];
beforeEach(() => {
  vi.useFakeTimers({ now: 1_750_000_000_000, ...FAKED_TIMERS });
  calls = [];
  search = async () => [HIT];
  pullAnswer = async () => null;
  pullRecords = [];
  window.__ORVANE_INTERNALS__ = {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push({ cmd, args });
      if (cmd === "document_status") return STATUS;
      if (cmd === "search_documents") return search();
      if (cmd === "pull_model") return pullAnswer();
      if (cmd === "pull_status") return pullRecords.length > 1 ? pullRecords.shift() : pullRecords[0] ?? null;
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
  // Until the question reaches the engine: the search before it takes a few
  // turns of the event loop, more on a busy machine.
  const reached = async (count: number) => {
    await settled();
    for (let i = 0; i < 100 && engine.streams.length < count; i++) await drive(new Promise((r) => setTimeout(r, 0)));
  };
  const send = async (text: string) => {
    const count = engine.streams.length + 1;
    controller.actions.setInput(text);
    controller.actions.onSend();
    await reached(count);
  };
  return { storage, engine, controller, a: controller.actions, state: () => controller.store.get(), send, reached, db, settled };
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
    expect(sent.every((m) => m.role !== "system")).toBe(true);
    const asked = sent.at(-1)!;
    expect(asked.role).toBe("user");
    expect(asked.content).toMatch(/^The following are excerpts from the user's own files/);
    expect(asked.content).toContain("[1] paper.pdf, page 3:\nThe quasar lamp of Pharos point.");
    expect(asked.content.endsWith("\n\nQuestion: Which lamp is at Pharos?")).toBe(true);
    expect(openChat(state())!.messages.at(-1)!.sources).toEqual([
      { filename: "paper.pdf", pageOrSection: "page 3", snippet: "The quasar lamp of Pharos point" },
    ]);
    engine.streams[1]!.callbacks.onToken("The quasar lamp.");
    engine.streams[1]!.callbacks.onComplete("The quasar lamp.");
    await settled();
    expect((await db.chats())[0]!.useDocuments).toBe(true);

    a.onToggleUseDocuments();
    await send("And now?");
    // The question asked with the documents goes again as it went; the new one alone.
    expect(engine.streams[2]!.messages.slice(0, sent.length)).toEqual(sent);
    expect(engine.streams[2]!.messages.slice(sent.length)).toEqual([
      { role: "assistant", content: "The quasar lamp." },
      { role: "user", content: "And now?" },
    ]);
    expect(openChat(state())!.messages.at(-1)!.sources).toBeUndefined();
  });

  // The engine reads again whatever follows the first change in a request:
  // each request must open with the whole of the one before, as it was sent.
  it.each([
    { case: "without documents", documents: false },
    { case: "with documents, other excerpts for every question", documents: true },
  ])("keeps the opening of every request the same from question to question, $case", async ({ documents }) => {
    const { a, send, engine, settled } = await boot({ [NEW_CHATS]: documents ? "1" : "0" });
    a.onChangeSettings({ systemPrompt: "Be brief." });
    let n = 0;
    search = async () => [{ ...HIT, page: ++n, text: `Excerpt number ${n}.` }];
    for (let q = 1; q <= 4; q++) {
      await send(`question ${q}`);
      engine.streams.at(-1)!.callbacks.onToken(`answer ${q}`);
      engine.streams.at(-1)!.callbacks.onComplete(`answer ${q}`);
      await settled();
    }
    const requests = engine.streams.map((s) => s.messages);
    expect(requests[0]![0]).toEqual({ role: "system", content: "Be brief." });
    for (let i = 1; i < requests.length; i++) {
      expect(requests[i]!.slice(0, requests[i - 1]!.length)).toEqual(requests[i - 1]);
      expect(requests[i]!.slice(requests[i - 1]!.length, -1)).toEqual([{ role: "assistant", content: `answer ${i}` }]);
    }
    expect(requests.at(-1)!.filter((m) => m.content.includes("Excerpt number")).length).toBe(documents ? 4 : 0);
  });

  it("keeps each answer version's own sources, shown and stored", async () => {
    const { a, state, send, reached, engine, db, settled } = await boot({ [NEW_CHATS]: "1" });
    await send("Which lamp?");
    engine.streams[0]!.callbacks.onToken("first");
    engine.streams[0]!.callbacks.onComplete("first");
    await settled();
    search = async () => [{ ...HIT, file: "other.md", page: 0, heading: "Lamps", excerpt: "another lamp" }];
    a.onRegenerate();
    await reached(2);
    engine.streams[1]!.callbacks.onToken("second");
    engine.streams[1]!.callbacks.onComplete("second");
    await settled();
    const shown = () => openChat(state())!.messages.at(-1)!;
    const first = [{ filename: "paper.pdf", pageOrSection: "page 3", snippet: "The quasar lamp of Pharos point" }];
    const second = [{ filename: "other.md", pageOrSection: "Lamps", snippet: "another lamp" }];
    expect(shown().sources).toEqual(second);
    a.onShowVersion(shown().id, 0);
    expect([shown().content, shown().sources]).toEqual(["first", first]);
    a.onShowVersion(shown().id, 1);
    expect([shown().content, shown().sources]).toEqual(["second", second]);
    a.onShowVersion(shown().id, 0);
    await settled();
    const stored = (await db.chats())[0]!.messages.at(-1)!;
    expect([stored.content, stored.sources, stored.versions![1]!.sources]).toEqual(["first", first, second]);
    // The question shown is sent with the excerpts found for it.
    await send("next");
    expect(engine.streams[2]!.messages[0]!.content).toContain("The quasar lamp of Pharos point.");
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

describe("the embedding model's download", () => {
  const pulls = () => calls.filter((c) => c.cmd === "pull_model").length;

  it("is followed to its end one at a time, and a failure is said", async () => {
    const { a, state, settled } = await boot({});
    a.onOpenDocuments();
    await settled();
    await drive(vi.advanceTimersByTimeAsync(STATUS_POLL_MS));
    pullRecords = [
      { state: "running", received: 21_000_000, total: 84_000_000 },
      { state: "failed", received: 21_000_000, total: 84_000_000, error: "the hub closed the connection" },
    ];
    await drive(a.onPullEmbeddingModel());
    await drive(a.onPullEmbeddingModel());
    expect(pulls()).toBe(1);
    expect(state().documents.embedderPull).toMatchObject({ running: true });
    await drive(vi.advanceTimersByTimeAsync(EMBEDDER_PULL_POLL_MS));
    expect(state().documents.embedderPull).toEqual({
      line: "Downloading model via CLI: 25% (20 MB of 80 MB)",
      percent: 25,
      running: true,
    });
    await drive(vi.advanceTimersByTimeAsync(EMBEDDER_PULL_POLL_MS));
    expect(state().documents.embedderPull).toEqual({
      line: "Error: the hub closed the connection",
      percent: null,
      running: false,
    });
    // Over: another click starts another download.
    await drive(a.onPullEmbeddingModel());
    expect(pulls()).toBe(2);
  });

  it("says why the host refused to start it", async () => {
    const { a, state, settled } = await boot({});
    a.onOpenDocuments();
    await settled();
    await drive(vi.advanceTimersByTimeAsync(STATUS_POLL_MS));
    pullAnswer = async () => Promise.reject("Could not start the engine: orvane was not found");
    await drive(a.onPullEmbeddingModel());
    expect(state().documents.embedderPull).toEqual({
      line: "Error: Could not start the engine: orvane was not found",
      percent: null,
      running: false,
    });
  });
});
