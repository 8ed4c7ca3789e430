import { describe, expect, it } from "vitest";
import { chatsFileText } from "./chats-file";
import { readImport, RefusedFile } from "./import";
import { answerImport, readImportWith, type ImportMessage, type ImportRequest, type ImportWorker } from "./import-messages";
import exported from "./fixtures/conversations.json?raw";

// A worker as the browser runs one: messages go each way as copies, each in
// a task of its own.
function fakeWorker(): ImportWorker & { terminated: boolean } {
  const worker = {
    onmessage: null as ((e: { data: ImportMessage }) => void) | null,
    onerror: null,
    terminated: false,
    postMessage(request: ImportRequest) {
      void answerImport(structuredClone(request), (m) => {
        const copy = structuredClone(m);
        setTimeout(() => !worker.terminated && worker.onmessage?.({ data: copy }));
      });
    },
    terminate() {
      worker.terminated = true;
    },
  };
  return worker;
}

describe("an import read in a worker", () => {
  const many = chatsFileText(
    Array.from({ length: 450 }, (_, i) => ({ id: `c${i}`, title: `Chat ${i}`, model: "m", createdAt: i, updatedAt: i, messages: [] })),
    { exportedAt: 1 },
  );

  it.each([
    ["Orvane's file, in several batches", many, new Set(["c3"])],
    ["ChatGPT's export", exported, new Set<string>()],
  ])("gives what reading it here gives: %s", async (_, text, have) => {
    const worker = fakeWorker();
    const shares: number[] = [];
    const read = await readImportWith(worker, text, have, (s) => shares.push(s));
    expect(read).toEqual(await readImport(text, have));
    expect(shares.at(-1)).toBe(1);
    expect(worker.terminated).toBe(true);
  });

  it("a refused file is refused as here, with its reason", async () => {
    const refused = readImportWith(fakeWorker(), '{"x":1}', new Set());
    await expect(refused).rejects.toBeInstanceOf(RefusedFile);
    await expect(refused).rejects.toThrow(/neither/);
  });
});
