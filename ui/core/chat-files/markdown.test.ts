import { beforeAll, describe, expect, it } from "vitest";
import type { Chat } from "../chat-store";
import { chatMarkdown, fileNameFor } from "./markdown";

beforeAll(() => {
  process.env.TZ = "UTC";
});

describe("a chat as Markdown", () => {
  it("reads as the conversation: title, date, each turn under its speaker, the answer shown, its marks and sources", () => {
    const chat: Chat = {
      id: "c",
      title: "Integrals",
      model: "m",
      createdAt: Date.UTC(2026, 11, 18, 9, 5),
      updatedAt: 0,
      messages: [
        { id: "q", role: "user", content: "What is $\\int_0^1 x\\,dx$?", timestamp: 0, excerpts: "not shown" },
        {
          id: "a",
          role: "assistant",
          content: "It is $\\frac12$:\n\n```py\nprint(1/2)\n```",
          timestamp: 0,
          model: "qwen",
          versions: [
            { question: "What is $\\int_0^1 x\\,dx$?", content: "An older answer", timestamp: 0 },
            { question: "What is $\\int_0^1 x\\,dx$?", content: "It is $\\frac12$:\n\n```py\nprint(1/2)\n```", timestamp: 0 },
          ],
          version: 1,
          sources: [{ filename: "calc.pdf", pageOrSection: "page 3", snippet: "  the area\nunder " }],
        },
        { id: "q2", role: "user", content: "And more?", timestamp: 0 },
        { id: "a2", role: "assistant", content: "Half", timestamp: 0, stopped: true },
        { id: "q3", role: "user", content: "Again", timestamp: 0 },
        { id: "a3", role: "assistant", content: "", timestamp: 0, interrupted: "the engine went away" },
      ],
    };
    expect(chatMarkdown(chat)).toBe(
      [
        "# Integrals",
        "",
        "*2026-12-18 09:05*",
        "",
        "## You",
        "",
        "What is $\\int_0^1 x\\,dx$?",
        "",
        "## Assistant — qwen (answer 2 of 2)",
        "",
        "It is $\\frac12$:\n\n```py\nprint(1/2)\n```",
        "",
        "**Sources**",
        "",
        "- calc.pdf, page 3 — “the area under”",
        "",
        "## You",
        "",
        "And more?",
        "",
        "## Assistant",
        "",
        "Half",
        "",
        "*Stopped.*",
        "",
        "## You",
        "",
        "Again",
        "",
        "## Assistant",
        "",
        "*Cut short: the engine went away*",
        "",
      ].join("\n"),
    );
  });
});

describe("file names from titles", () => {
  it.each([
    ["Integrals", "Integrals.md"],
    ["a/b\\c: d?*", "a b c d.md"],
    ["  ...dots and spaces. . ", "dots and spaces.md"],
    ["", "Chat.md"],
    ["CON", "CON (chat).md"],
    ["nul.txt", "nul.txt (chat).md"],
    ["Привет 世界", "Привет 世界.md"],
    ["x".repeat(200), `${"x".repeat(80)}.md`],
    ["line\nbreak\ttab", "line break tab.md"],
  ])("%j becomes %j", (title, name) => {
    expect(fileNameFor(title, "md")).toBe(name);
  });
});
