import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createController } from "./controller";
import { SAVE_COALESCE_MS } from "./chat-saver";
import { CHECK_INTERVAL_MS } from "./engine-slice";
import { openChat } from "./state";
import { PAGE_LEFT } from "./chats-slice";
import { IDBObjectStore } from "fake-indexeddb";
import { chat, failDatabaseWrites, drive, FAKED_TIMERS, fakeEngine, MemoryChatDb, MemoryStorage } from "./test-fakes";

const CHATS = "orvane_desktop_chats_v1";
const ACTIVE = "orvane_desktop_active_chat_id";
const T0 = 1_750_000_000_000;

const stopAll: (() => void)[] = [];
beforeEach(() => {
  vi.useFakeTimers({ now: T0, ...FAKED_TIMERS });
});
afterEach(() => {
  for (const stop of stopAll.splice(0)) stop();
  vi.restoreAllMocks();
  vi.useRealTimers();
  document.documentElement.className = "";
  document.body.className = "";
});

async function boot(entries: Record<string, string> = {}, online = false, db = new MemoryChatDb()) {
  const storage = new MemoryStorage(entries);
  const engine = fakeEngine();
  engine.online = online;
  const controller = createController({ engine, storage, indexedDB: db.factory });
  controller.start();
  stopAll.push(controller.stop);
  const settled = () => drive(controller.settled());
  await settled();
  const state = () => controller.store.get();
  const a = controller.actions;
  const send = async (text: string) => {
    a.setInput(text);
    a.onSend();
    await settled();
  };
  return { storage, db, engine, controller, state, a, send, settled };
}

describe("start-up", () => {
  it("with empty storage: no chat, the default model, light theme and accent applied and stored, engine started", async () => {
    const { state, storage, engine } = await boot();
    expect(state()).toMatchObject({ chats: [], activeChatId: null, selectedModel: "gemma-2b", theme: "light" });
    expect(storage.map.get("orvane-theme")).toBe("light");
    expect(storage.map.get("orvane-accent-color")).toBe("#10b981");
    expect(storage.map.has(CHATS)).toBe(false);
    expect(storage.map.has(ACTIVE)).toBe(false);
    expect(document.documentElement.style.getPropertyValue("--accent-color")).toBe("#10b981");
    expect(document.documentElement.classList.contains("light")).toBe(true);
    expect(document.body.getAttribute("data-theme")).toBe("light");
    expect(engine.startEngine).toHaveBeenCalledWith("gemma-2b", {});
    expect(state().engineStarting).toBe(true);
  });

  it.each([
    { stored: "dark", theme: "dark" },
    { stored: "Dark", theme: "light" },
    { stored: "", theme: "light" },
  ])("stored theme $stored gives $theme", async ({ stored, theme }) => {
    const { state } = await boot({ "orvane-theme": stored });
    expect(state().theme).toBe(theme);
    expect(document.body.classList.contains(theme)).toBe(true);
  });

  it.each([
    { stored: "#a855f7", accent: "#a855f7" },
    { stored: "red;background:url(x)", accent: "#10b981" },
  ])("stored accent $stored gives $accent", async ({ stored, accent }) => {
    const { state, storage } = await boot({ "orvane-accent-color": stored });
    expect(state().accentColor).toBe(accent);
    expect(storage.map.get("orvane-accent-color")).toBe(accent);
  });

  it("opens the stored chat, or the first one without storing that choice when the stored id is stale", async () => {
    const chats = JSON.stringify([chat("chat_2"), chat("chat_1")]);
    expect((await boot({ [CHATS]: chats, [ACTIVE]: "chat_1" })).state().activeChatId).toBe("chat_1");
    const stale = await boot({ [CHATS]: chats, [ACTIVE]: "chat_gone" });
    expect(stale.state().activeChatId).toBe("chat_2");
    expect(stale.storage.map.get(ACTIVE)).toBe("chat_gone");
    expect(stale.storage.writes).not.toContain(ACTIVE);
  });
});

describe("chats", () => {
  it("deleting the open chat opens the newest remaining one; deleting the last leaves none and the stored id alone", async () => {
    const chats = JSON.stringify([chat("chat_3"), chat("chat_2"), chat("chat_1")]);
    const { state, a, storage, db, settled } = await boot({ [CHATS]: chats, [ACTIVE]: "chat_2" });
    a.onDeleteChat("chat_3");
    expect(state().activeChatId).toBe("chat_2");
    a.onDeleteChat("chat_2");
    expect(state().activeChatId).toBe("chat_1");
    expect(storage.map.get(ACTIVE)).toBe("chat_1");
    a.onDeleteChat("chat_1");
    expect(state().activeChatId).toBeNull();
    expect(storage.map.get(ACTIVE)).toBe("chat_1");
    await settled();
    expect(await db.chats()).toEqual([]);
  });

  it("a new chat goes to the front, opens, is stored and returns to the chat view", async () => {
    const { state, a, storage, db } = await boot({ [CHATS]: JSON.stringify([chat("chat_1")]) });
    a.onOpenModels();
    a.onNewChat();
    expect(state().chats.map((c) => c.id)).toEqual([`chat_${T0}`, "chat_1"]);
    expect(openChat(state())).toMatchObject({ title: "New conversation", model: "gemma-2b", createdAt: T0, messages: [] });
    expect(state().view).toBe("chat");
    expect(storage.map.get(ACTIVE)).toBe(`chat_${T0}`);
    expect((await db.chats())[0]!.id).toBe(`chat_${T0}`);
  });
});

describe("send flow", () => {
  it("with no open chat creates one titled by the first 32 code units and streams the answer into it", async () => {
    const { state, send, engine, storage, db, controller } = await boot({ [CHATS]: JSON.stringify([]) }, true);
    // Every listener sees the open chat on the list, from the first update on.
    const openMissing: (string | null)[] = [];
    stopAll.push(controller.store.subscribe((s) => void (s.activeChatId !== null && !openChat(s) && openMissing.push(s.activeChatId))));
    const text = "   Explain the difference between TCP and UDP in detail  ";
    await send(text);
    expect(openMissing).toEqual([]);
    const created = state().chats[0]!;
    expect(created.title).toBe("Explain the difference between T");
    expect(created.title).toHaveLength(32);
    expect(state()).toMatchObject({ activeChatId: created.id, input: "", isStreaming: true });
    expect(storage.map.get(ACTIVE)).toBe(created.id);
    expect(created.messages).toEqual([
      { id: `msg_${T0}_u`, role: "user", content: text.trim(), timestamp: T0 },
      { id: `msg_${T0}_a`, role: "assistant", content: "", timestamp: T0 },
    ]);
    expect((await db.chats())[0]!.messages).toHaveLength(2);
    expect(engine.streams[0]!.messages).toEqual([{ role: "user", content: text.trim() }]);

    const { onToken, onComplete } = engine.streams[0]!.callbacks;
    onToken("TCP is ");
    onToken("reliable.");
    expect(openChat(state())!.messages[1]!.content).toBe("TCP is reliable.");
    onComplete("TCP is reliable.");
    expect(state().isStreaming).toBe(false);
    expect((await db.chats())[0]!.messages[1]!.content).toBe("TCP is reliable.");
  });

  it("replaces the new-chat title once, updates updatedAt, and sends the history without exchanges the model never answered", async () => {
    const { state, a, send, engine } = await boot({}, true);
    a.onNewChat();
    await vi.advanceTimersByTimeAsync(1000);
    await send("first question");
    expect(openChat(state())).toMatchObject({ title: "first question", createdAt: T0, updatedAt: T0 + 1000 });
    engine.streams[0]!.callbacks.onError("boom");
    await vi.advanceTimersByTimeAsync(1000);
    await send("second");
    expect(openChat(state())).toMatchObject({ title: "first question", updatedAt: T0 + 2000 });
    expect(openChat(state())!.messages[1]).toMatchObject({ content: "Offline engine error: boom", error: true });
    // The failure text is not the model's, and two questions in a row are refused by most chat templates.
    expect(engine.streams[1]!.messages).toEqual([{ role: "user", content: "second" }]);
  });

  it("does nothing with only white space, or while an answer streams", async () => {
    const { state, send, engine } = await boot({}, true);
    await send("  \n\t ");
    expect(state().chats).toEqual([]);
    expect(state().input).toBe("  \n\t ");
    await send("one");
    await send("two");
    expect(engine.streamChat).toHaveBeenCalledTimes(1);
    expect(state().input).toBe("two");
    expect(openChat(state())!.messages).toHaveLength(2);
  });

  it("an error before any text becomes the answer; after some text, the text stays, marked with why, through a restart", async () => {
    const { state, send, engine, storage, db, settled } = await boot({}, true);
    await send("q1");
    engine.streams[0]!.callbacks.onError("Server returned 500: oops");
    expect(openChat(state())!.messages[1]).not.toHaveProperty("interrupted");
    expect(openChat(state())!.messages[1]!.content).toBe("Offline engine error: Server returned 500: oops");
    expect(state().isStreaming).toBe(false);
    await send("q2");
    engine.streams[1]!.callbacks.onToken("partial");
    engine.streams[1]!.callbacks.onError("connection reset");
    expect(openChat(state())!.messages[3]).toMatchObject({ content: "partial", interrupted: "connection reset" });
    await settled();
    expect((await db.chats())[0]!.messages[3]).toMatchObject({ content: "partial", interrupted: "connection reset" });
    // The mark stays out of what the engine is sent next, and so does the failed exchange.
    await send("q3");
    expect(engine.streams[2]!.messages).toEqual([
      { role: "user", content: "q2" },
      { role: "assistant", content: "partial" },
      { role: "user", content: "q3" },
    ]);

    const restarted = await boot(Object.fromEntries(storage.map), false, db);
    expect(openChat(restarted.state())!.messages[3]).toMatchObject({ content: "partial", interrupted: "connection reset" });
  });

  it("stores an answer still arriving when the page goes away as cut short; a page kept for going back keeps it running", async () => {
    const { state, send, engine, db, settled } = await boot({}, true);
    // The DOM emulation's page transition events carry no `persisted`.
    const pagehide = (persisted: boolean) => {
      const event = new Event("pagehide");
      Object.defineProperty(event, "persisted", { value: persisted });
      window.dispatchEvent(event);
    };
    await send("q1");
    engine.streams[0]!.callbacks.onToken("partial");
    pagehide(true);
    expect(state().isStreaming).toBe(true);
    pagehide(false);
    await settled();
    expect((await db.chats())[0]!.messages[1]).toMatchObject({ content: "partial", interrupted: PAGE_LEFT });
    // The client's own report of the ended request changes nothing more.
    engine.streams[0]!.callbacks.onError("aborted");
    await settled();
    expect((await db.chats())[0]!.messages[1]!.interrupted).toBe(PAGE_LEFT);
    // With nothing arriving, leaving marks nothing.
    await send("q2");
    engine.streams[1]!.callbacks.onComplete("");
    pagehide(false);
    await settled();
    expect((await db.chats())[0]!.messages[3]).toEqual(expect.not.objectContaining({ interrupted: expect.anything() }));
  });

  it("closing the window stores an answer still arriving as cut short before it lets the window go; one with no text yet stays empty, with no engine error", async () => {
    const { state, send, engine, db, controller, settled } = await boot({}, true);
    await send("q1");
    // Within the coalescing delay: not yet written when the window is closed.
    engine.streams[0]!.callbacks.onToken("partial");
    await drive(controller.closing());
    expect((await db.chats())[0]!.messages[1]).toMatchObject({ content: "partial", interrupted: PAGE_LEFT });
    expect(state().isStreaming).toBe(false);

    await send("q2");
    await drive(controller.closing());
    expect((await db.chats())[0]!.messages[3]).toEqual(expect.objectContaining({ content: "", interrupted: PAGE_LEFT }));
    // The client's own report of the ended request changes nothing more.
    engine.streams[1]!.callbacks.onError("aborted");
    await settled();
    expect((await db.chats())[0]!.messages[3]).toEqual(expect.objectContaining({ content: "", interrupted: PAGE_LEFT }));
    // With nothing arriving, closing marks nothing.
    await send("q3");
    engine.streams[2]!.callbacks.onToken("whole");
    engine.streams[2]!.callbacks.onComplete("whole");
    await drive(controller.closing());
    expect((await db.chats())[0]!.messages[5]).toEqual(expect.not.objectContaining({ interrupted: expect.anything() }));
    expect((await db.chats())[0]!.messages[5]!.content).toBe("whole");
  });

  it("keeps the answer growing in its own chat when another chat is opened, and ignores it once that chat is deleted", async () => {
    const { state, a, send, engine } = await boot({ [CHATS]: JSON.stringify([chat("chat_other")]) }, true);
    a.onNewChat();
    const target = state().activeChatId!;
    await send("question");
    const { onToken, onComplete } = engine.streams[0]!.callbacks;
    onToken("Hello");
    a.onSelectChat("chat_other");
    onToken(", world");
    const answerOf = () => state().chats.find((c) => c.id === target)!.messages[1]!.content;
    expect(answerOf()).toBe("Hello, world");
    expect(state().chats.find((c) => c.id === "chat_other")!.messages).toEqual([]);
    a.onDeleteChat(target);
    expect(() => onToken("!")).not.toThrow();
    onComplete("Hello, world!");
    expect(state().chats.map((c) => c.id)).toEqual(["chat_other"]);
    expect(state().isStreaming).toBe(false);
  });

  it("is unblocked even if the client throws instead of reporting", async () => {
    const { state, send, engine } = await boot({}, true);
    engine.streamChat.mockRejectedValueOnce(new Error("unexpected"));
    await send("q");
    expect(state().isStreaming).toBe(false);
    expect(openChat(state())!.messages[1]!.content).toBe("Offline engine error: unexpected");
  });
});

describe("stopping and asking again", () => {
  it("stops an answer: the request is cancelled, the text kept and marked, through a restart; before any text nothing is sent again", async () => {
    const { state, a, send, engine, storage, db, settled } = await boot({}, true);
    await send("q1");
    engine.streams[0]!.callbacks.onToken("half an");
    a.onStop();
    expect(engine.streams[0]!.cancelled).toBe(true);
    expect(state().isStreaming).toBe(false);
    expect(openChat(state())!.messages[1]).toMatchObject({ content: "half an", stopped: true });
    expect(openChat(state())!.messages[1]).not.toHaveProperty("interrupted");
    // Late words of the cancelled request change nothing.
    engine.streams[0]!.callbacks.onToken(" answer");
    expect(openChat(state())!.messages[1]!.content).toBe("half an");

    await send("q2");
    a.onStop();
    expect(openChat(state())!.messages[3]).toMatchObject({ content: "", stopped: true });
    await send("q3");
    // The stopped text is the model's own; the empty one goes with its question.
    expect(engine.streams[2]!.messages).toEqual([
      { role: "user", content: "q1" },
      { role: "assistant", content: "half an" },
      { role: "user", content: "q3" },
    ]);
    await settled();
    const restarted = await boot(Object.fromEntries(storage.map), false, db);
    expect(openChat(restarted.state())!.messages[1]).toMatchObject({ content: "half an", stopped: true });
  });

  it("a stop while the engine is still being started sends nothing", async () => {
    const { state, a, send, engine } = await boot();
    await send("q");
    a.onStop();
    engine.online = true;
    engine.starts[0]!.finish(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(engine.streams).toEqual([]);
    expect(openChat(state())!.messages[1]).toMatchObject({ content: "", stopped: true });
  });

  it("regenerates and edits the last exchange, keeping each earlier exchange as a version; the one shown is sent as history", async () => {
    const { state, a, send, engine, storage, db, settled } = await boot({}, true);
    const shown = () => openChat(state())!.messages.map((m) => m.content);
    await send("What is 2+2?");
    engine.streams[0]!.callbacks.onToken("4");
    engine.streams[0]!.callbacks.onComplete("4");

    expect(a.onRegenerate()).toBe(true);
    await settled();
    expect(engine.streams[1]!.messages).toEqual([{ role: "user", content: "What is 2+2?" }]);
    engine.streams[1]!.callbacks.onToken("Four.");
    engine.streams[1]!.callbacks.onComplete("Four.");
    expect(shown()).toEqual(["What is 2+2?", "Four."]);

    expect(a.onEditMessage("What is 3+3?")).toBe(true);
    await settled();
    expect(engine.streams[2]!.messages).toEqual([{ role: "user", content: "What is 3+3?" }]);
    engine.streams[2]!.callbacks.onToken("6");
    engine.streams[2]!.callbacks.onComplete("6");
    const answer = openChat(state())!.messages[1]!;
    expect(answer).toMatchObject({ content: "6", version: 2 });
    expect(answer.versions!.map((v) => [v.question, v.content])).toEqual([
      ["What is 2+2?", "4"],
      ["What is 2+2?", "Four."],
      ["What is 3+3?", ""],
    ]);

    a.onShowVersion(answer.id, 0);
    expect(shown()).toEqual(["What is 2+2?", "4"]);
    await send("And doubled?");
    expect(engine.streams[3]!.messages).toEqual([
      { role: "user", content: "What is 2+2?" },
      { role: "assistant", content: "4" },
      { role: "user", content: "And doubled?" },
    ]);
    engine.streams[3]!.callbacks.onComplete("");

    // An older answer switches too, and its latest version came back whole.
    a.onShowVersion(answer.id, 2);
    expect(shown().slice(0, 2)).toEqual(["What is 3+3?", "6"]);
    await settled();
    const restarted = await boot(Object.fromEntries(storage.map), false, db);
    const restored = openChat(restarted.state())!.messages[1]!;
    expect(restored).toMatchObject({ content: "6", version: 2 });
    expect(restored.versions).toHaveLength(3);
  });

  it("does not ask again while an answer is written, nor with an empty edit", async () => {
    const { a, send, engine } = await boot({}, true);
    await send("q");
    expect(a.onRegenerate()).toBe(false);
    engine.streams[0]!.callbacks.onComplete("");
    expect(a.onEditMessage("   ")).toBe(false);
    expect(engine.streams).toHaveLength(1);
  });
});

describe("inference settings", () => {
  it("are stored, sent with every request with the system prompt first, and handed to the next engine start", async () => {
    const { a, send, engine, storage, controller } = await boot();
    a.onChangeSettings({ temperature: 0.2, maxTokens: 512, systemPrompt: "Answer in French.", contextWindow: 8192, threads: 3 });
    expect(JSON.parse(storage.map.get("orvane-chat-settings")!)).toMatchObject({ temperature: 0.2, contextWindow: 8192 });
    // The start already under way took what was set before.
    expect(engine.startEngine.mock.calls[0]).toEqual(["gemma-2b", {}]);
    engine.starts[0]!.finish(false);
    await vi.advanceTimersByTimeAsync(0);
    a.onStartEngine();
    expect(engine.startEngine.mock.calls[1]).toEqual(["gemma-2b", { ctx_size: 8192, threads: 3 }]);
    expect(controller.store.get().engineStartedWith).toEqual({ ctx_size: 8192, threads: 3 });
    engine.online = true;
    engine.starts[1]!.finish(true);

    await send("Bonjour?");
    const stream = engine.streamChat.mock.calls.at(-1)!;
    expect(stream[1]).toEqual([
      { role: "system", content: "Answer in French." },
      { role: "user", content: "Bonjour?" },
    ]);
    expect(stream[3]).toMatchObject({ temperature: 0.2, maxTokens: 512 });

    // An engine gone by the time a message goes is started the same way.
    a.onChangeSettings({ contextWindow: 4096 });
    void stream[3]!.start!("gemma-2b");
    expect(engine.startEngine.mock.calls.at(-1)).toEqual(["gemma-2b", { ctx_size: 4096, threads: 3 }]);
    expect(controller.store.get().engineStartedWith).toEqual({ ctx_size: 4096, threads: 3 });

    const restarted = await boot(Object.fromEntries(storage.map), true);
    expect(restarted.state().settings).toMatchObject({ temperature: 0.2, maxTokens: 512, systemPrompt: "Answer in French." });
  });

  it("read from storage value by value: what is out of range or unreadable takes its default", async () => {
    const stored = JSON.stringify({
      temperature: 9,
      maxTokens: 1024,
      contextWindow: "big",
      threads: 0,
      notifications: false,
      contextMemory: "half",
      device: "--model",
      gpuLayers: 12.5,
    });
    expect((await boot({ "orvane-chat-settings": stored })).state().settings).toEqual({
      contextWindow: null,
      temperature: 0.7,
      threads: null,
      contextMemory: "full",
      device: null,
      gpuLayers: null,
      maxTokens: 1024,
      systemPrompt: "",
      notifications: false,
    });
    const kept = JSON.stringify({ contextMemory: "compact", device: "Radeon RX 7600 (RADV NAVI33)", gpuLayers: 0 });
    expect((await boot({ "orvane-chat-settings": kept })).state().settings).toMatchObject({
      contextMemory: "compact",
      device: "Radeon RX 7600 (RADV NAVI33)",
      gpuLayers: 0,
    });
    expect((await boot({ "orvane-chat-settings": "{not json" })).state().settings.temperature).toBe(0.7);
  });
});

describe("saving while an answer streams", () => {
  it("coalesces increments, writes the final text at the end, and flushes when the page is hidden", async () => {
    const { send, engine, db } = await boot({}, true);
    const puts = vi.spyOn(IDBObjectStore.prototype, "put");
    const chatWrites = () => puts.mock.contexts.filter((store) => (store as IDBObjectStore).name === "chats").length;
    await send("q");
    const before = chatWrites();
    const { onToken, onComplete } = engine.streams[0]!.callbacks;
    for (let i = 0; i < 50; i++) onToken("x");
    await vi.advanceTimersByTimeAsync(SAVE_COALESCE_MS - 1);
    expect(chatWrites()).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(chatWrites()).toBe(before + 1);
    expect((await db.chats())[0]!.messages[1]!.content).toBe("x".repeat(50));

    onToken("y");
    // A page kept for going back keeps its answer running, and saves at once.
    const kept = new Event("pagehide");
    Object.defineProperty(kept, "persisted", { value: true });
    window.dispatchEvent(kept);
    await vi.advanceTimersByTimeAsync(0);
    expect(chatWrites()).toBe(before + 2);
    expect((await db.chats())[0]!.messages[1]!.content).toBe("x".repeat(50) + "y");

    onToken("z");
    onComplete("");
    await vi.advanceTimersByTimeAsync(0);
    expect(chatWrites()).toBe(before + 3);
    expect((await db.chats())[0]!.messages[1]!.content).toBe("x".repeat(50) + "yz");
    await vi.advanceTimersByTimeAsync(SAVE_COALESCE_MS * 2);
    expect(chatWrites()).toBe(before + 3);
  });

  it("writes only the chat that changed, however many are stored", async () => {
    const stored = JSON.stringify(Array.from({ length: 30 }, (_, i) => chat(`chat_${i}`)));
    const { send, engine, db, settled } = await boot({ [CHATS]: stored, [ACTIVE]: "chat_7" }, true);
    const puts = vi.spyOn(IDBObjectStore.prototype, "put");
    await send("q");
    engine.streams[0]!.callbacks.onToken("a");
    engine.streams[0]!.callbacks.onComplete("a");
    await settled();
    expect(new Set(puts.mock.calls.map(([, key]) => key))).toEqual(new Set(["chat_7"]));
    expect((await db.chats()).map((c) => c.id)).toEqual(Array.from({ length: 30 }, (_, i) => `chat_${i}`));
  });

  it("shows the newest chats and the open one first, and keeps every change made while the rest load", async () => {
    const db = new MemoryChatDb();
    const stored = Array.from({ length: 450 }, (_, i) => chat(`chat_${i}`, [], `Chat ${i}`));
    await db.put("meta", [["migrated", { chats: stored.length }]]);
    await db.put("chats", stored.map((c, i): [string, unknown] => [c.id, { order: i, chat: c }]));
    const storage = new MemoryStorage({ [ACTIVE]: "chat_400" });
    const engine = fakeEngine();
    engine.online = true;
    const controller = createController({ engine, storage, indexedDB: db.factory });
    controller.start();
    stopAll.push(controller.stop);
    const state = () => controller.store.get();

    await drive(controller.loaded());
    expect(state().chats.length).toBeLessThan(stored.length);
    expect(openChat(state())?.title).toBe("Chat 400");
    // Saved at once, while most chats are still unread.
    controller.actions.onDeleteChat("chat_1");
    controller.actions.onNewChat();
    controller.actions.setInput("q");
    controller.actions.onSend();
    await vi.advanceTimersByTimeAsync(0);
    engine.streams[0]!.callbacks.onToken("answer");
    engine.streams[0]!.callbacks.onComplete("answer");

    await drive(controller.settled());
    const expected = [state().activeChatId, "chat_0", ...stored.slice(2).map((c) => c.id)];
    expect(state().chats.map((c) => c.id)).toEqual(expected);
    expect((await db.chats()).map((c) => c.id)).toEqual(expected);
    expect((await db.chats())[0]!.messages.map((m) => m.content)).toEqual(["q", "answer"]);
  });

  it("raises the unsaved flag while saves fail, keeps every chat in memory, and stores them all once a save succeeds", async () => {
    const { state, a, db, settled } = await boot();
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const restore = failDatabaseWrites();
    a.onNewChat();
    await vi.advanceTimersByTimeAsync(1);
    a.onNewChat();
    await settled();
    expect(state().chatsUnsaved).toBe(true);
    expect(logged).toHaveBeenCalledWith("Failed to save chats:", expect.anything());
    expect(state().chats).toHaveLength(2);
    restore();
    logged.mockRestore();
    await vi.advanceTimersByTimeAsync(1);
    a.onNewChat();
    await settled();
    expect(state().chatsUnsaved).toBe(false);
    expect((await db.chats()).map((c) => c.id)).toEqual(state().chats.map((c) => c.id));
    expect(await db.chats()).toHaveLength(3);
  });
});

describe("engine watch", () => {
  it("checks every 3500 ms and shows the engine however it was started", async () => {
    const { state, engine } = await boot();
    engine.starts[0]!.finish(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(state()).toMatchObject({ engineOnline: false, engineStarting: false });
    engine.online = true;
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(state().engineOnline).toBe(true);
    engine.online = false;
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(state().engineOnline).toBe(false);
  });

  it("restarts the engine with a newly chosen model only while it is offline", async () => {
    const offline = await boot();
    offline.a.onSelectModel("llama-3.2-1b");
    await vi.advanceTimersByTimeAsync(0);
    expect(offline.engine.startEngine.mock.calls.map((c) => c[0])).toEqual(["gemma-2b", "llama-3.2-1b"]);
    // The abandoned start ends unreported; the new one still shows.
    offline.engine.starts[0]!.finish(true);
    offline.engine.online = true;
    await vi.advanceTimersByTimeAsync(0);
    expect(offline.state().engineStarting).toBe(true);
    offline.engine.starts[1]!.finish(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(offline.state()).toMatchObject({ engineStarting: false, engineOnline: true });

    const online = await boot({}, true);
    online.a.onSelectModel("llama-3.2-1b");
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(online.engine.startEngine).not.toHaveBeenCalled();
  });

  it("switches an online engine to a newly chosen model and shows 'starting...' until it serves it", async () => {
    const { state, a, engine } = await boot({}, true);
    engine.served = "gemma-2b";
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(state()).toMatchObject({ engineOnline: true, engineStarting: false });

    a.onSelectModel("llama-3.2-1b");
    await vi.advanceTimersByTimeAsync(0);
    expect(engine.startEngine.mock.calls.map((c) => c[0])).toEqual(["llama-3.2-1b"]);
    expect(state()).toMatchObject({ engineOnline: true, engineStarting: true });
    // The old model still answers while the new one loads; nothing is asked twice.
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(state()).toMatchObject({ engineOnline: true, engineStarting: true });
    expect(engine.startEngine).toHaveBeenCalledTimes(1);

    engine.served = "llama-3.2-1b";
    engine.starts[0]!.finish(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(state()).toMatchObject({ engineOnline: true, engineStarting: false });
  });

  it("does not leave 'starting' on when the model changes during a start and the engine is then online", async () => {
    const { state, a, engine } = await boot();
    expect(state().engineStarting).toBe(true);
    engine.online = true;
    a.onSelectModel("llama-3.2-1b");
    await vi.advanceTimersByTimeAsync(0);
    expect(state()).toMatchObject({ engineStarting: false, engineOnline: true });
  });

  it("a stopped watch changes nothing when its check returns late", async () => {
    const { state, controller, engine } = await boot();
    let answer!: (probe: { online: boolean; served: string[] | null }) => void;
    engine.probe.mockImplementationOnce(() => new Promise((r) => (answer = r)));
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    controller.stop();
    answer({ online: true, served: null });
    await vi.advanceTimersByTimeAsync(0);
    expect(state().engineOnline).toBe(false);
  });

  it("the manual start starts the selected model and reports the engine's answer", async () => {
    const { state, a, engine } = await boot();
    engine.starts[0]!.finish(false);
    await vi.advanceTimersByTimeAsync(0);
    a.onStartEngine();
    expect(state().engineStarting).toBe(true);
    a.onStartEngine();
    expect(engine.startEngine).toHaveBeenCalledTimes(2);
    engine.online = true;
    engine.starts[1]!.finish(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(state()).toMatchObject({ engineStarting: false, engineOnline: true });
  });
});

describe("the model the engine serves", () => {
  const startedModels = (engine: ReturnType<typeof fakeEngine>) => engine.startEngine.mock.calls.map((c) => c[0]);

  it("is taken as the choice until the user chooses; only a choice asks for a replacement, once", async () => {
    const engine = fakeEngine();
    engine.online = true;
    engine.served = "llama-3.2-1b";
    const controller = createController({ engine, storage: new MemoryStorage(), indexedDB: new MemoryChatDb().factory });
    controller.start();
    stopAll.push(controller.stop);
    await drive(controller.settled());
    const state = () => controller.store.get();
    expect(state()).toMatchObject({ selectedModel: "llama-3.2-1b", engineOnline: true, engineStarting: false });
    await vi.advanceTimersByTimeAsync(3 * CHECK_INTERVAL_MS);
    expect(engine.startEngine).not.toHaveBeenCalled();

    controller.actions.setInput("hi");
    controller.actions.onSend();
    await vi.advanceTimersByTimeAsync(0);
    expect(engine.streams[0]!.model).toBe("llama-3.2-1b");
    engine.streams[0]!.callbacks.onComplete("");

    // An engine that cannot replace itself keeps its model: it is asked once.
    controller.actions.onSelectModel("phi-3.5-mini");
    await vi.advanceTimersByTimeAsync(0);
    expect(startedModels(engine)).toEqual(["phi-3.5-mini"]);
    engine.starts[0]!.finish(true);
    await vi.advanceTimersByTimeAsync(3 * CHECK_INTERVAL_MS);
    expect(startedModels(engine)).toEqual(["phi-3.5-mini"]);
    expect(state()).toMatchObject({ selectedModel: "phi-3.5-mini", engineOnline: true, engineStarting: false });
  });

  it("is replaced only once no answer is being written, and a message sent meanwhile goes to the new one", async () => {
    const { state, a, send, engine, controller } = await boot({}, true);
    engine.served = "gemma-2b";
    await send("long question");
    // The spotlight overlay's answers count too.
    const quick = await controller.engine.streamChat("gemma-2b", [{ role: "user", content: "quick" }], {
      onToken: () => {},
      onComplete: () => {},
      onError: () => {},
    });
    let begun = false;
    void a.onChatWithModel("llama-3.2-1b").then(() => (begun = true));
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(engine.startEngine).not.toHaveBeenCalled();
    expect(state().switchWaiting).toBe("llama-3.2-1b");
    engine.streams[0]!.callbacks.onComplete("done");
    await vi.advanceTimersByTimeAsync(0);
    expect(engine.startEngine).not.toHaveBeenCalled();
    quick();
    await vi.advanceTimersByTimeAsync(0);
    expect(startedModels(engine)).toEqual(["llama-3.2-1b"]);
    expect(state()).toMatchObject({ switchWaiting: null, engineStarting: true });
    expect(begun).toBe(true);

    await send("next");
    expect(engine.streams).toHaveLength(2);
    engine.served = "llama-3.2-1b";
    engine.starts[0]!.finish(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(engine.streams.map((s) => s.model)).toEqual(["gemma-2b", "gemma-2b", "llama-3.2-1b"]);
  });

  it("names the model that answered on the answer, and keeps it through a restart", async () => {
    const { state, send, engine, storage, db, settled } = await boot({}, true);
    await send("q");
    engine.streams[0]!.callbacks.onModel?.("llama-3.2-1b");
    engine.streams[0]!.callbacks.onToken("hi");
    engine.streams[0]!.callbacks.onComplete("hi");
    expect(openChat(state())!.messages[1]).toMatchObject({ content: "hi", model: "llama-3.2-1b" });
    await settled();
    const restarted = await boot(Object.fromEntries(storage.map), false, db);
    expect(openChat(restarted.state())!.messages[1]).toMatchObject({ content: "hi", model: "llama-3.2-1b" });
  });
});

describe("keys and appearance", () => {
  it("Alt+Space by its physical key flips the spotlight overlay", async () => {
    const { state } = await boot();
    const press = (init: KeyboardEventInit) => {
      const event = new KeyboardEvent("keydown", { ...init, cancelable: true });
      window.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(press({ altKey: true, code: "Space", key: " " })).toBe(true);
    expect(state().spotlightOpen).toBe(true);
    expect(press({ altKey: true, code: "Space", key: "\u00a0" })).toBe(true);
    expect(state().spotlightOpen).toBe(false);
    expect(press({ code: "Space", key: " " })).toBe(false);
    expect(press({ altKey: true, code: "KeyS", key: " " })).toBe(false);
    expect(state().spotlightOpen).toBe(false);
  });

  it.each([
    { name: "Ctrl+K", init: { ctrlKey: true, code: "KeyK", key: "k" }, flips: true },
    { name: "Ctrl+K with Caps Lock", init: { ctrlKey: true, code: "KeyK", key: "K" }, flips: true },
    { name: "Ctrl and the key printed K elsewhere (Dvorak)", init: { ctrlKey: true, code: "KeyV", key: "k" }, flips: true },
    { name: "Ctrl and the K position printing another letter", init: { ctrlKey: true, code: "KeyK", key: "t" }, flips: false },
    { name: "Ctrl and the K position on a Cyrillic layout", init: { ctrlKey: true, code: "KeyK", key: "л" }, flips: true },
    { name: "Ctrl+Shift+K", init: { ctrlKey: true, shiftKey: true, code: "KeyK", key: "K" }, flips: false },
    { name: "Ctrl+Alt+K", init: { ctrlKey: true, altKey: true, code: "KeyK", key: "k" }, flips: false },
    { name: "K alone", init: { code: "KeyK", key: "k" }, flips: false },
  ])("the second spotlight key: $name flips it: $flips", async ({ init, flips }) => {
    const { state } = await boot();
    const event = new KeyboardEvent("keydown", { ...init, cancelable: true });
    window.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(flips);
    expect(state().spotlightOpen).toBe(flips);
  });

  it("a theme or accent change is applied to the document and stored", async () => {
    const { a, storage } = await boot();
    a.onToggleTheme();
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    expect(document.documentElement.classList.contains("light")).toBe(false);
    expect(document.body.getAttribute("data-theme")).toBe("dark");
    expect(document.body.style.backgroundColor).toMatch(/#09090b|rgb\(9, 9, 11\)/);
    expect(storage.map.get("orvane-theme")).toBe("dark");
    a.onSelectAccent("#3b82f6");
    expect(document.documentElement.style.getPropertyValue("--accent-color")).toBe("#3b82f6");
    expect(storage.map.get("orvane-accent-color")).toBe("#3b82f6");
  });
});

describe("the daily backup", () => {
  it("waits for every stored chat and holds them all; a deletion is remembered for the next", async () => {
    const stored = [chat("chat_1", [], "One"), chat("chat_2", [], "Two")];
    let written = "";
    window.__ORVANE_INTERNALS__ = {
      invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
        if (cmd === "begin_backup") return { handle: "w1", name: "chats-today.json", path: "/b" };
        if (cmd === "write_chats_file") return void (written += args.text as string);
        if (cmd === "finish_chats_file") return { path: "/b", bytes: written.length };
        if (cmd === "list_backups") return { folder: "/b", backups: [] };
        throw `unknown command ${cmd}`;
      },
    };
    try {
      const { controller, a, storage } = await boot({ [CHATS]: JSON.stringify(stored) });
      await drive(controller.settled());
      await vi.waitFor(() => expect(written).not.toBe(""));
      expect(JSON.parse(written).chats).toEqual(stored);
      // A chat the user deletes is one the next backup may lack, and says so.
      a.onDeleteChat("chat_1");
      expect(JSON.parse(storage.map.get("orvane-deleted-chats")!)).toEqual([{ id: "chat_1", title: "One", at: expect.any(Number) }]);
    } finally {
      delete window.__ORVANE_INTERNALS__;
    }
  });
});
