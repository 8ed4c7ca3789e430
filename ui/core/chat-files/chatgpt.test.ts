import { describe, expect, it } from "vitest";
import { DEFAULT_MODEL } from "../models/catalog";
import { importSummary, readImport } from "./import";
import exported from "./fixtures/conversations.json?raw";

describe("a ChatGPT export's conversations.json", () => {
  it("becomes the branch shown of each conversation, with what is not text named in place", async () => {
    const read = await readImport(exported, new Set());
    expect(read.kind).toBe("chatgpt");
    const [branches, lost] = read.added;
    expect(branches).toEqual({
      id: "chatgpt_conv-1",
      title: "Branches and a picture",
      model: DEFAULT_MODEL,
      createdAt: 1700000000500,
      updatedAt: 1700000300250,
      messages: [
        { id: "q1", role: "user", content: "Что такое $e^{i\\pi}$?", timestamp: 1700000010000 },
        { id: "a1", role: "assistant", content: "It is $-1$.", timestamp: 1700000020000, model: "gpt-4o" },
        {
          id: "q2",
          role: "user",
          content: "[image not imported]\n\nWhat is in this picture?\n\n[file not imported: notes.pdf]",
          timestamp: 1700000050000,
        },
        {
          id: "t1",
          role: "assistant",
          content: '[code run by the assistant]\n```\nsearch("picture")\n```\n\n[tool output not imported]\n\nA cat.',
          timestamp: 1700000060000,
          model: "gpt-4o",
        },
      ],
    });
    // Without its current node, the branch written last.
    expect(lost!.messages.map((m) => m.content)).toEqual(["second try"]);
    expect(read).toMatchObject({ empty: 1, already: 0, unreadable: [{ title: "Not a conversation", why: "it holds no message tree" }] });
    expect(importSummary(read)).toBe(
      "Imported 2 chats; 1 had no messages; 1 could not be read (“Not a conversation”: it holds no message tree)",
    );
  });

  it("reads the same with a byte-order mark in front, as an editor may save it", async () => {
    expect(await readImport(`\uFEFF${exported}`, new Set())).toEqual(await readImport(exported, new Set()));
  });

  it("imported again, adds nothing", async () => {
    const first = await readImport(exported, new Set());
    const again = await readImport(exported, new Set(first.added.map((c) => c.id)));
    expect(again.added).toEqual([]);
    expect(importSummary(again)).toMatch(/^Imported 0 chats; 2 were already here;/);
  });
});
