import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  groupChatsByDate,
  loadActiveChatId,
  loadChats,
  saveActiveChatId,
  saveChats,
  type Chat,
} from "./chat-store";
import type { KeyValueStore } from "./storage";

const CHATS = "orvane_desktop_chats_v1";
const KEPT = "orvane_desktop_chats_v1.unreadable";

function chat(id: string, createdAt: number, updatedAt = createdAt): Chat {
  return {
    id,
    title: `title of ${id}`,
    model: "gemma-2b",
    createdAt,
    updatedAt,
    messages: [
      { id: `msg_${createdAt}_u`, role: "user", content: "Hi", timestamp: createdAt },
      { id: `msg_${createdAt}_a`, role: "assistant", content: "Hello", timestamp: createdAt },
    ],
  };
}

// A store that fills up: writes fail once `room` characters are used.
class SmallStore implements KeyValueStore {
  readonly items = new Map<string, string>();
  constructor(private room = Infinity) {}
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    let used = value.length;
    for (const [k, v] of this.items) if (k !== key) used += v.length;
    if (used > this.room) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    this.items.set(key, value);
  }
}

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe("chat storage", () => {
  it("starts with no chats and no open chat when nothing is stored, or an empty list", () => {
    expect(loadChats()).toEqual([]);
    expect(loadActiveChatId()).toBeNull();
    localStorage.setItem(CHATS, "[]");
    expect(loadChats()).toEqual([]);
    expect(localStorage.getItem(KEPT)).toBeNull();
  });

  it("stores the whole list as JSON in member order and the open chat's id as plain text", () => {
    const chats = [chat("chat_2", 2000), chat("chat_1", 1000)];
    expect(saveChats(chats)).toBe(true);
    expect(localStorage.getItem(CHATS)).toBe(
      '[{"id":"chat_2","title":"title of chat_2","model":"gemma-2b","createdAt":2000,"updatedAt":2000,"messages":[' +
        '{"id":"msg_2000_u","role":"user","content":"Hi","timestamp":2000},' +
        '{"id":"msg_2000_a","role":"assistant","content":"Hello","timestamp":2000}]},' +
        '{"id":"chat_1","title":"title of chat_1","model":"gemma-2b","createdAt":1000,"updatedAt":1000,"messages":[' +
        '{"id":"msg_1000_u","role":"user","content":"Hi","timestamp":1000},' +
        '{"id":"msg_1000_a","role":"assistant","content":"Hello","timestamp":1000}]}]',
    );
    expect(loadChats()).toEqual(chats);
    saveActiveChatId("chat_1");
    expect(localStorage.getItem("orvane_desktop_active_chat_id")).toBe("chat_1");
    expect(loadActiveChatId()).toBe("chat_1");
  });

  it.each([
    ["not JSON", '[{"id":"chat_1",'],
    ["JSON but not a list", '{"chat_1":{}}'],
    ["null", "null"],
  ])("keeps an unreadable stored value (%s) aside before the first save replaces it", (_name, bad) => {
    localStorage.setItem(CHATS, bad);
    expect(loadChats()).toEqual([]);
    expect(saveChats([chat("chat_9", 9000)])).toBe(true);
    expect(localStorage.getItem(KEPT)).toBe(bad);

    // A later, different bad value goes beside the first, which stays.
    localStorage.setItem(CHATS, "garbage 2");
    loadChats();
    loadChats();
    expect(localStorage.getItem(KEPT)).toBe(bad);
    expect(localStorage.getItem(`${KEPT}.2`)).toBe("garbage 2");
    expect(localStorage.getItem(`${KEPT}.3`)).toBeNull();
  });

  it("repairs chats with missing or mistyped members, drops what is not a chat, and keeps the original aside", () => {
    const good = chat("chat_1", 1000);
    good.messages[1]!.interrupted = "connection reset";
    const cut = { id: "msg_1_a", role: "assistant", content: "cut", timestamp: 1, interrupted: { why: 1 } };
    const stored = JSON.stringify([
      good,
      { id: "chat_2", createdAt: "yesterday", updatedAt: 5, messages: [{ role: "user", content: "  What is a GGUF file, and why so large?" }, 7, cut] },
      42,
      { title: "no messages member", model: "qwen-2.5-7b", createdAt: 3, updatedAt: 4 },
    ]);
    localStorage.setItem(CHATS, stored);
    expect(loadChats()).toEqual([
      good,
      {
        id: "chat_2",
        title: "What is a GGUF file, and why so ",
        model: "gemma-2b",
        createdAt: 0,
        updatedAt: 5,
        messages: [
          { id: "msg_restored_0", role: "user", content: "  What is a GGUF file, and why so large?", timestamp: 0 },
          { id: "msg_1_a", role: "assistant", content: "cut", timestamp: 1 },
        ],
      },
      { id: "chat_restored_3", title: "no messages member", model: "qwen-2.5-7b", createdAt: 3, updatedAt: 4, messages: [] },
    ]);
    expect(localStorage.getItem(KEPT)).toBe(stored);
  });

  it("reports a failed save to the caller and the console, and leaves the stored copy as it was", () => {
    const store = new SmallStore(400);
    const before = [chat("chat_1", 1000)];
    expect(saveChats(before, store)).toBe(true);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});

    expect(saveChats([chat("chat_2", 2000), ...before], store)).toBe(false);
    expect(error).toHaveBeenCalledWith("Failed to save chats to localStorage:", expect.objectContaining({ name: "QuotaExceededError" }));
    expect(store.getItem(CHATS)).toBe(JSON.stringify(before));
  });

  it("refuses to overwrite an unreadable value that could not be kept aside", () => {
    const bad = "x".repeat(300);
    const store = new SmallStore(400);
    store.setItem(CHATS, bad);
    vi.spyOn(console, "error").mockImplementation(() => {});

    expect(loadChats(store)).toEqual([]);
    expect(saveChats([], store)).toBe(false);
    expect(store.getItem(CHATS)).toBe(bad);
  });
});

describe("groupChatsByDate", () => {
  const now = new Date(2026, 2, 15, 13, 30).getTime();
  const midnight = new Date(2026, 2, 15).getTime();
  const DAY = 86_400_000;

  it.each([
    ["exactly local midnight", midnight, "today"],
    ["later today", now - 1, "today"],
    ["in the future", now + DAY, "today"],
    ["one millisecond before midnight", midnight - 1, "yesterday"],
    ["exactly 24 hours before midnight", midnight - DAY, "yesterday"],
    ["one millisecond earlier", midnight - DAY - 1, "previous7Days"],
    ["exactly 7 × 24 hours before midnight", midnight - 7 * DAY, "previous7Days"],
    ["one millisecond earlier still", midnight - 7 * DAY - 1, "older"],
  ])("puts a chat updated %s under its group", (_name, updatedAt, group) => {
    const c = chat("chat_x", 1, updatedAt);
    const groups = groupChatsByDate([c], now);
    expect(Object.entries(groups).filter(([, list]) => list.includes(c)).map(([name]) => name)).toEqual([group]);
  });

  it("groups a chat with updatedAt zero by its creation time, and one with neither time as older", () => {
    const created = chat("chat_a", midnight + 5, 0);
    const timeless = { ...chat("chat_b", 0, 0) };
    expect(groupChatsByDate([created, timeless], now)).toEqual({ today: [created], yesterday: [], previous7Days: [], older: [timeless] });
  });

  it("keeps the list order: a month-old chat written today stays in its creation-order place", () => {
    const newest = chat("chat_3", midnight + 3 * 3_600_000);
    const earlier = chat("chat_2", midnight + 3_600_000);
    const monthOld = chat("chat_1", midnight - 30 * DAY, now - 60_000);
    const untouched = chat("chat_0", midnight - 31 * DAY);
    expect(groupChatsByDate([newest, earlier, monthOld, untouched], now)).toEqual({
      today: [newest, earlier, monthOld],
      yesterday: [],
      previous7Days: [],
      older: [untouched],
    });
  });
});
