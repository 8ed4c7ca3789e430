import { describe, expect, it } from "vitest";
import fc from "fast-check";
import type { AnswerVersion, Chat, ChatMessage, ChatSource } from "../chat-store";
import { CHATS_FORMAT, chatsFileText } from "./chats-file";
import { chunked } from "./chunks";
import { importSummary, readImport, RefusedFile } from "./import";

// Text as chats hold it: any script, astral characters, math and code fences.
const text = fc.oneof(
  fc.string({ unit: "grapheme", maxLength: 40 }),
  fc.constantFrom("$$\\int_0^1 x^2\\,dx$$ and \\( a_{ij} \\)", "Привет, 世界, مرحبا 👩🏽‍💻", "```ts\nconst x = \"a\\\\b\";\n```"),
  fc.nat({ max: 2000 }).map((n) => "```python\n" + "print('line')\n".repeat(n) + "```"),
);
const time = fc.integer({ min: 0, max: 4_102_444_800_000 });
const source: fc.Arbitrary<ChatSource> = fc.record({ filename: text, pageOrSection: text, snippet: text });
const marks = fc.record(
  { interrupted: text, error: fc.constant(true as const), stopped: fc.constant(true as const), model: text, sources: fc.array(source, { maxLength: 3 }) },
  { requiredKeys: [] },
);
const version: fc.Arbitrary<AnswerVersion> = fc
  .tuple(fc.record({ question: text, content: text, timestamp: time }), marks)
  .map(([v, m]) => ({ ...v, ...m }));
const question: fc.Arbitrary<ChatMessage> = fc
  .tuple(fc.record({ id: fc.string({ minLength: 1 }), content: text, timestamp: time }), fc.record({ excerpts: text }, { requiredKeys: [] }))
  .map(([m, e]) => ({ ...m, role: "user" as const, ...e }));
const answer: fc.Arbitrary<ChatMessage> = fc
  .tuple(
    fc.record({ id: fc.string({ minLength: 1 }), content: text, timestamp: time }),
    marks,
    fc.option(fc.array(version, { minLength: 1, maxLength: 4 }), { nil: undefined }),
    fc.nat(),
  )
  .map(([m, extra, versions, pick]) => ({
    ...m,
    role: "assistant" as const,
    ...extra,
    ...(versions && { versions, version: pick % versions.length }),
  }));
const chat: fc.Arbitrary<Chat> = fc
  .tuple(
    fc.record({ title: text, model: text, createdAt: time, updatedAt: time, messages: fc.array(fc.oneof(question, answer), { maxLength: 8 }) }),
    fc.boolean(),
  )
  .map(([c, documents]) => ({ id: "", ...c, ...(documents && { useDocuments: true as const }) }));
const chats = fc.uniqueArray(fc.tuple(fc.string({ minLength: 1 }), chat), { selector: ([id]) => id, maxLength: 6 }).map((list) =>
  list.map(([id, c]) => ({ ...c, id })),
);

describe("Orvane's chats file", () => {
  it("reads back every chat exactly as it was written, sent in parts as the bridge carries it", async () => {
    await fc.assert(
      fc.asyncProperty(chats, fc.integer({ min: 64, max: 4096 }), async (list, limit) => {
        const text = [...chunked([chatsFileText(list, { exportedAt: 1 })], limit)].join("");
        const read = await readImport(text, new Set());
        expect(read).toMatchObject({ kind: "orvane", already: 0, empty: 0, unreadable: [] });
        expect(read.added).toEqual(list);
      }),
      { numRuns: 60 },
    );
  });

  it("adds and never replaces: chats already here, or twice in the file, are counted and left", async () => {
    const a = { id: "a", title: "A", model: "m", createdAt: 1, updatedAt: 1, messages: [] };
    const text = chatsFileText([a, { ...a, id: "b" }, { ...a, title: "A again" }], { exportedAt: 1 });
    const read = await readImport(text, new Set(["b"]));
    expect(read.added).toEqual([a]);
    expect(read.already).toBe(2);
  });

  it("takes the good chats of a file and names the ones it cannot read, with why", async () => {
    const good = { id: "g", title: "Good", model: "m", createdAt: 1, updatedAt: 1, messages: [] };
    const file = {
      format: CHATS_FORMAT,
      version: 1,
      chats: [
        good,
        { ...good, id: "v", title: "Bad versions", messages: [{ id: "m", role: "assistant", content: "x", timestamp: 1, versions: [], version: 0 }] },
        { ...good, id: undefined, title: "No id" },
        { ...good, id: "r", title: "Odd speaker", messages: [{ id: "m", role: "system", content: "x", timestamp: 1 }] },
        "not a chat",
      ],
    };
    const read = await readImport(JSON.stringify(file), new Set());
    expect(read.added).toEqual([good]);
    expect(read.unreadable).toEqual([
      { title: "Bad versions", why: "message 1: its versions cannot be read" },
      { title: "No id", why: "it has no id" },
      { title: "Odd speaker", why: "message 1 is from neither the user nor the assistant" },
      { title: null, why: "it is not a chat" },
    ]);
    expect(importSummary(read)).toBe(
      "Imported 1 chat; 4 could not be read (“Bad versions”: message 1: its versions cannot be read; “No id”: it has no id; “Odd speaker”: message 1 is from neither the user nor the assistant, and 1 more)",
    );
  });

  const whole = chatsFileText([{ id: "a", title: "A", model: "m", createdAt: 1, updatedAt: 1, messages: [] }], { exportedAt: 1 });
  it.each([
    ["an empty file", "", /empty/],
    ["a file cut short", whole.slice(0, whole.length - 5), /not whole JSON/],
    ["a file of another kind", '{"name":"package","version":"1.0.0"}', /neither/],
    ["an empty list", "[]", /neither/],
    ["a list of something else", '[{"title":"x"}]', /neither/],
    ["a newer format", `{"format":"${CHATS_FORMAT}","version":2,"chats":[]}`, /newer Orvane/],
    ["a file without its list", `{"format":"${CHATS_FORMAT}","version":1}`, /list of chats is missing/],
    ["bytes that are not text", "\u0000\u0001PK\u0003\u0004", /not whole JSON/],
  ])("refuses %s whole, with the reason", async (_, text, reason) => {
    const refused = readImport(text, new Set());
    await expect(refused).rejects.toBeInstanceOf(RefusedFile);
    await expect(refused).rejects.toThrow(reason);
  });

  it("reports its progress and pauses between runs of chats", async () => {
    const list = Array.from({ length: 100 }, (_, i) => ({ id: `c${i}`, title: "t", model: "m", createdAt: 1, updatedAt: 1, messages: [] }));
    const shares: number[] = [];
    let pauses = 0;
    await readImport(chatsFileText(list, { exportedAt: 1 }), new Set(), {
      onProgress: (s) => shares.push(s),
      pause: async () => void pauses++,
    });
    expect(pauses).toBe(2);
    expect(shares).toEqual([0.4, 0.8, 1]);
  });
});

describe("parts for the bridge", () => {
  it("never splits a surrogate pair and loses nothing", () => {
    fc.assert(
      fc.property(fc.array(fc.string({ unit: "grapheme" })), fc.integer({ min: 1, max: 8 }), (pieces, limit) => {
        const parts = [...chunked(pieces, limit)];
        expect(parts.join("")).toBe(pieces.join(""));
        for (const p of parts) {
          expect(p.length).toBeLessThanOrEqual(Math.max(limit, 2));
          expect(p).not.toMatch(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/);
        }
      }),
    );
  });
});
