import { describe, expect, it } from "vitest";
import { datedChat } from "../../core/controller/test-fakes";
import { groupChatsByDate } from "./chat-groups";

const chat = datedChat;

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
