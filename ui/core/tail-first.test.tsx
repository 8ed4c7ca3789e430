import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { cleanup, render, waitFor } from "@testing-library/preact";
import { MessageList, type ShownMessage } from "./message-list";
import { loadAllPieces } from "./markdown/pieces";
import { FIRST_DRAWN } from "./tail-first";

// The first import of KaTeX can take a while on a busy machine.
beforeAll(loadAllPieces, 60_000);
afterEach(cleanup);

// Older messages come in a few batches, each after a frame: room for a busy machine.
const ALL_DRAWN = { timeout: 20_000 };

function chat(name: string, exchanges: number): ShownMessage[] {
  return Array.from({ length: exchanges }, (_, i) => [
    { id: `${name}_${i}_u`, role: "user" as const, content: `${name} question ${i}` },
    { id: `${name}_${i}_a`, role: "assistant" as const, content: `${name} answer ${i}: $x^${i}$` },
  ]).flat();
}

const shownTexts = (root: Element) =>
  [...root.querySelectorAll(".bubble")].map((b) => b.textContent!.replace(/Orvane|\s+/g, " ").trim());

describe("a long chat is drawn from its end", { timeout: 60_000 }, () => {
  it("draws the last messages first, then all of them in order, with the gaps of the whole list", async () => {
    const messages = chat("a", 25);
    const { container } = render(<MessageList messages={messages} isStreaming={false} />);
    const first = [...container.querySelectorAll(".bubble-user")].map((b) => b.textContent);
    expect(container.querySelectorAll(".message-row")).toHaveLength(FIRST_DRAWN);
    expect(first.at(-1)).toBe("a question 24");
    // The first drawn row follows an unseen answer: it keeps that gap.
    expect((container.querySelector(".message-row") as HTMLElement).style.marginTop).toBe("1rem");

    await waitFor(() => expect(container.querySelectorAll(".message-row")).toHaveLength(50), ALL_DRAWN);
    const users = [...container.querySelectorAll(".bubble-user")].map((b) => b.textContent);
    expect(users).toEqual(messages.filter((m) => m.role === "user").map((m) => m.content));
    expect((container.querySelector(".message-row") as HTMLElement).style.marginTop).toBe("");
    expect(container.querySelectorAll(".katex")).toHaveLength(25);
  });

  it("keeps a message that arrives while older ones are still coming, and starts another chat from its end", async () => {
    const a = chat("a", 25);
    const { container, rerender } = render(<MessageList messages={a} isStreaming={false} />);
    const grown = [...a, { id: "a_new_u", role: "user" as const, content: "a new question" }];
    rerender(<MessageList messages={grown} isStreaming={true} />);
    expect(shownTexts(container).at(-1)).toBe("a new question");
    await waitFor(() => expect(container.querySelectorAll(".message-row")).toHaveLength(51), ALL_DRAWN);

    const b = chat("b", 10);
    rerender(<MessageList messages={b} isStreaming={false} />);
    expect(container.querySelectorAll(".message-row")).toHaveLength(FIRST_DRAWN);
    expect(shownTexts(container).every((t) => t.startsWith("b "))).toBe(true);
    await waitFor(() => expect(container.querySelectorAll(".message-row")).toHaveLength(20), ALL_DRAWN);
  });

  it("draws a short chat whole at once", () => {
    const { container } = render(<MessageList messages={chat("a", 2)} isStreaming={false} />);
    expect(container.querySelectorAll(".message-row")).toHaveLength(4);
  });
});
