import { afterEach, describe, expect, it, vi } from "vitest";
import type { DocumentHit, DocumentStatus } from "../bridge/commands";
import { EMBEDDING_TIMEOUT_MS, excerptsMessage, placeOf, questionEmbedding, sourcesOf, withExcerpts } from "./retrieval";

const hit = (over: Partial<DocumentHit>): DocumentHit => ({
  file: "paper.pdf",
  path: "/docs/paper.pdf",
  page: 0,
  heading: "",
  excerpt: "short",
  text: "the whole chunk",
  ...over,
});

const status = (installed: boolean): DocumentStatus => ({
  folders: [],
  files: 0,
  chunks: 0,
  pages: 0,
  indexing: null,
  embedder: { model: "embedder", installed, port: 8181, query_prefix: "search_query: " },
  full_text_only: !installed,
});

afterEach(() => vi.useRealTimers());

describe("sources and excerpts", () => {
  it("name a chunk by its page, else its section, else as text", () => {
    expect(placeOf({ page: 3, heading: "Ignored" })).toBe("page 3");
    expect(placeOf({ page: 0, heading: "Calibration" })).toBe("Calibration");
    expect(placeOf({ page: 0, heading: "" })).toBe("text");
    expect(sourcesOf([hit({ page: 3, excerpt: "the quasar lamp" })])).toEqual([
      { filename: "paper.pdf", pageOrSection: "page 3", snippet: "the quasar lamp" },
    ]);
  });

  it("go before the question in its own message, each under its file and place", () => {
    const hits = [hit({ page: 3, text: " On page three. " }), hit({ file: "notes.md", heading: "Setup", text: "Turn it." })];
    const excerpts = excerptsMessage(hits);
    expect(excerpts).toMatch(/^The following are excerpts from the user's own files/);
    expect(excerpts).toContain("[1] paper.pdf, page 3:\nOn page three.\n\n[2] notes.md, Setup:\nTurn it.");
    expect(withExcerpts(excerpts, "Why?")).toBe(`${excerpts}\n\nQuestion: Why?`);
  });
});

describe("the question's vector", () => {
  const answer = (status: number, body: unknown) =>
    vi.fn(async () => new Response(JSON.stringify(body), { status }));

  it.each([
    ["a vector", answer(200, { data: [{ embedding: [0.5, -1] }] }), [0.5, -1]],
    ["a server error", answer(500, { error: "x" }), null],
    ["no vector", answer(200, { data: [] }), null],
    ["a vector of text", answer(200, { data: [{ embedding: ["a"] }] }), null],
    ["no server", vi.fn(async () => Promise.reject(new TypeError("refused"))), null],
  ])("is asked of the embedding server with the model's prefix: %s", async (_, fetch, expected) => {
    expect(await questionEmbedding(status(true), "lamp?", fetch)).toEqual(expected);
    expect(fetch).toHaveBeenCalledOnce();
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("http://127.0.0.1:8181/v1/embeddings");
    expect(JSON.parse(init.body as string)).toEqual({ model: "embedder", input: "search_query: lamp?" });
  });

  it("is not asked for without an embedding model, and given up when slow", async () => {
    const fetch = vi.fn();
    expect(await questionEmbedding(status(false), "q", fetch)).toBeNull();
    expect(fetch).not.toHaveBeenCalled();

    vi.useFakeTimers();
    const hanging = vi.fn(
      (_: string, init?: RequestInit) =>
        new Promise<Response>((_, reject) => init!.signal!.addEventListener("abort", () => reject(new Error("aborted")))),
    );
    const asked = questionEmbedding(status(true), "q", hanging);
    await vi.advanceTimersByTimeAsync(EMBEDDING_TIMEOUT_MS);
    expect(await asked).toBeNull();
  });
});
