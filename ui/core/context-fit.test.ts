import { describe, expect, it } from "vitest";
import { contextRefusal, dropOldestTurn, fitToContext, promptBudget } from "./context-fit";

const turn = (role: "user" | "assistant" | "system", chars: number, tag: string) => ({ role, content: tag + "x".repeat(chars - tag.length) });
const tags = (messages: { content: string }[]) => messages.map((m) => m.content.replace(/x+$/, ""));

describe("fitToContext", () => {
  // One token per character; 8 more per message. A context of 1000 leaves 750 for the messages.
  const limit = { contextTokens: 1000, tokensPerChar: 1 };
  const chat = [
    turn("user", 300, "u1"),
    turn("assistant", 300, "a1"),
    turn("user", 100, "u2"),
    turn("assistant", 100, "a2"),
    turn("user", 100, "u3"),
  ];

  it.each([
    { case: "keeps a conversation that fits", messages: chat.slice(2), kept: ["u2", "a2", "u3"] },
    { case: "leaves out the oldest turns that do not fit", messages: chat, kept: ["u2", "a2", "u3"] },
    {
      case: "never opens with an answer",
      messages: [turn("user", 100, "u0"), turn("assistant", 400, "a0"), ...chat.slice(2)],
      kept: ["u2", "a2", "u3"],
    },
    { case: "always sends the newest user message", messages: [...chat, turn("user", 5000, "big")], kept: ["big"] },
    // The system prompt always goes first, and takes its room from the older turns.
    { case: "keeps the system prompt, counted", messages: [turn("system", 250, "s"), ...chat], kept: ["s", "u2", "a2", "u3"] },
    { case: "keeps the system prompt with only the newest question", messages: [turn("system", 700, "s"), ...chat], kept: ["s", "u3"] },
  ])("$case", ({ messages, kept }) => {
    expect(tags(fitToContext(messages, limit))).toEqual(kept);
  });

  it("cuts a growing chat in blocks: between cuts every request opens with the whole of the one before", () => {
    // Lengths from a fixed generator, so a failure is the same on every run.
    let seed = 7;
    const next = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
    const big = { contextTokens: 4000, tokensPerChar: 1 };
    const budget = promptBudget(big.contextTokens);
    const size = (m: readonly { content: string }[]) => m.reduce((n, t) => n + t.content.length + 8, 0);
    const system = turn("system", 200, "s");
    const chat = [system];
    let before: typeof chat = [];
    let cuts = 0;
    for (let q = 0; q < 80; q++) {
      chat.push(turn("user", 20 + Math.floor(next() * 400), `u${q}`));
      const sent = fitToContext(chat, big);
      expect(sent[0]).toBe(system);
      expect(sent.slice(1)).toEqual(chat.slice(chat.length - sent.length + 1));
      expect(sent[1]!.role).toBe("user");
      expect(size(sent)).toBeLessThanOrEqual(budget);
      const opensAlike = before.length > 0 && before.every((m, i) => sent[i] === m);
      if (q > 0 && !opensAlike) {
        cuts++;
        // A cut makes room for the next several questions at once.
        expect(size(sent)).toBeLessThanOrEqual(size([system]) + (budget - size([system])) / 2);
      }
      before = sent;
      chat.push(turn("assistant", 20 + Math.floor(next() * 400), `a${q}`));
    }
    // Dropping one turn per question would change the opening at nearly every question past the first cut.
    expect(cuts).toBeGreaterThan(0);
    expect(cuts).toBeLessThan(80 / 4);
  });

  it("drops the oldest turn after the system prompt, never the prompt", () => {
    const sent = [turn("system", 10, "s"), ...chat];
    expect(tags(dropOldestTurn(sent)!)).toEqual(["s", "u2", "a2", "u3"]);
    expect(dropOldestTurn([turn("system", 10, "s"), turn("user", 10, "u")])).toBeNull();
  });

  it("keeps room for the answer: the whole max_tokens, or a quarter of a small context", () => {
    expect(promptBudget(8192)).toBe(6144);
    expect(promptBudget(1000)).toBe(750);
  });
});

describe("contextRefusal", () => {
  const message = "request (9123 tokens) exceeds the available context size (8192 tokens), try increasing it";
  it.each([
    {
      case: "the engine's JSON error",
      status: 400,
      body: JSON.stringify({ error: { code: 400, message, type: "exceed_context_size_error", n_prompt_tokens: 9123, n_ctx: 8192 } }),
      found: { promptTokens: 9123, contextTokens: 8192 },
    },
    { case: "the message alone", status: 400, body: message, found: { promptTokens: 9123, contextTokens: 8192 } },
    { case: "another bad request", status: 400, body: '{"error":{"message":"bad json"}}', found: null },
    { case: "another status", status: 500, body: message, found: null },
  ])("reads $case", ({ status, body, found }) => {
    expect(contextRefusal(status, body)).toEqual(found);
  });
});
