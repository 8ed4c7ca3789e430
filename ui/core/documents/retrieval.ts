import type { ChatSource } from "../chat-store";
import type { DocumentHit, DocumentStatus } from "../bridge/commands";

// How many chunks go with a question.
export const CHUNKS_PER_QUESTION = 5;
// A question's vector that takes longer than this is done without.
export const EMBEDDING_TIMEOUT_MS = 4000;

type Fetch = (input: string, init?: RequestInit) => Promise<Response>;

// The question's vector from the embedding server beside the chat model, or
// null when there is none to ask or it does not answer in time: the search
// then goes by full text alone.
export async function questionEmbedding(
  status: DocumentStatus,
  question: string,
  fetchImpl: Fetch = fetch,
): Promise<number[] | null> {
  if (!status.embedder.installed) return null;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), EMBEDDING_TIMEOUT_MS);
  try {
    const response = await fetchImpl(`http://127.0.0.1:${status.embedder.port}/v1/embeddings`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ model: status.embedder.model, input: status.embedder.query_prefix + question }),
      signal: abort.signal,
    });
    if (!response.ok) return null;
    const body = (await response.json()) as { data?: { embedding?: unknown }[] };
    const vector = body.data?.[0]?.embedding;
    return Array.isArray(vector) && vector.every((v) => typeof v === "number") ? (vector as number[]) : null;
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

// Where in its file a chunk is, as the answer's sources name it.
export function placeOf(hit: Pick<DocumentHit, "page" | "heading">): string {
  if (hit.page > 0) return `page ${hit.page}`;
  if (hit.heading !== "") return hit.heading;
  return "text";
}

export function sourcesOf(hits: readonly DocumentHit[]): ChatSource[] {
  return hits.map((hit) => ({ filename: hit.file, pageOrSection: placeOf(hit), snippet: hit.excerpt }));
}

// What the model is told before the question: the chunks, each under its
// file and place, said to be excerpts of the user's own files.
export function excerptsMessage(hits: readonly DocumentHit[]): string {
  const parts = hits.map((hit, i) => `[${i + 1}] ${hit.file}, ${placeOf(hit)}:\n${hit.text.trim()}`);
  return (
    "The following are excerpts from the user's own files, found for the question that follows. " +
    "Answer from them where they help, say which file an answer comes from, and say so when they do " +
    "not hold the answer.\n\n" +
    parts.join("\n\n")
  );
}

// A question as it is sent with its excerpts. They travel in the question's
// own message, not in the system message: what opens the conversation then
// stays the same from one question to the next, and the engine reads only
// what is new.
export function withExcerpts(excerpts: string, question: string): string {
  return `${excerpts}\n\nQuestion: ${question}`;
}
