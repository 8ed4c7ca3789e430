import { describe, expect, it } from "vitest";
import { readAnswer, type ChunkReader } from "./engine-stream";

const encoder = new TextEncoder();

function readerOf(chunks: Uint8Array[]): ChunkReader & { cancelled: boolean } {
  let i = 0;
  return {
    cancelled: false,
    async read() {
      return i < chunks.length ? { done: false, value: chunks[i++] } : { done: true };
    },
    async cancel() {
      this.cancelled = true;
    },
  };
}

async function read(chunks: Uint8Array[]) {
  const deltas: string[] = [];
  const answer = await readAnswer(readerOf(chunks), (t) => deltas.push(t));
  return { deltas, answer };
}

const delta = (text: string) => `data: {"choices":[{"delta":{"content":${JSON.stringify(text)}}}]}`;
const body = encoder.encode(
  [`data: {"choices":[{"delta":{"role":"assistant"}}]}`, delta("ü"), ": ping", delta("€ 𝜋"), "data: [DONE]", delta("late")]
    .map((line) => line + "\r\n")
    .join(""),
);

describe("readAnswer", () => {
  it("gives the same increments wherever the bytes are cut in two", async () => {
    for (let cut = 0; cut <= body.length; cut++) {
      const got = await read([body.subarray(0, cut), body.subarray(cut)]);
      expect(got, `cut at byte ${cut}`).toEqual({ deltas: ["ü", "€ 𝜋"], answer: "ü€ 𝜋" });
    }
  });

  it("gives the same increments from one byte per chunk, and lets the rest go at [DONE]", async () => {
    const reader = readerOf(Array.from(body, (b) => Uint8Array.of(b)));
    const deltas: string[] = [];
    expect(await readAnswer(reader, (t) => deltas.push(t))).toBe("ü€ 𝜋");
    expect(deltas).toEqual(["ü", "€ 𝜋"]);
    expect(reader.cancelled).toBe(true);
  });
});
