// Reading a streamed chat answer, one layer per concern:
// bytes → text (UTF-8, characters split across chunks completed) → complete
// lines → data-line events → the reader loop that hands increments on.

// `model` is the model the chunk names, when it names one.
export type StreamEvent = { kind: "delta"; text: string; model?: string } | { kind: "done" };

export type Utf8Decoder = (bytes: Uint8Array) => string;

export function createUtf8Decoder(): Utf8Decoder {
  const decoder = new TextDecoder("utf-8");
  return (bytes) => decoder.decode(bytes, { stream: true });
}

// Holds at most one incomplete line. What is left when the stream ends is
// never handed out: a last line without its newline is not trusted.
export class LineSplitter {
  private pending = "";

  push(text: string): string[] {
    const pieces = (this.pending + text).split("\n");
    this.pending = pieces.pop() ?? "";
    return pieces;
  }
}

const DATA_PREFIX = "data: ";

// Only "data: " lines count; "data:" directly followed by the payload is not
// what the engine sends, so it is skipped like event, id and comment lines.
export function parseStreamLine(rawLine: string): StreamEvent | null {
  const line = rawLine.trim();
  if (!line.startsWith(DATA_PREFIX)) return null;
  const payload = line.slice("data:".length).trimStart();
  if (payload === "[DONE]") return { kind: "done" };
  let parsed: unknown;
  try {
    parsed = JSON.parse(payload);
  } catch {
    return null;
  }
  const chunk = parsed as { model?: unknown; choices?: { delta?: { content?: unknown } }[] } | null;
  const content = chunk?.choices?.[0]?.delta?.content;
  if (typeof content !== "string" || content === "") return null;
  return typeof chunk?.model === "string" ? { kind: "delta", text: content, model: chunk.model } : { kind: "delta", text: content };
}

export interface ChunkReader {
  read(): Promise<{ done: boolean; value?: Uint8Array }>;
  cancel(): Promise<void>;
}

// Hands every increment to `onDelta` as soon as its line is complete and
// resolves with the accumulated answer, at "[DONE]" or at the end of the
// stream, whichever comes first. Read failures reject.
export async function readAnswer(reader: ChunkReader, onDelta: (text: string, model?: string) => void): Promise<string> {
  const decode = createUtf8Decoder();
  const lines = new LineSplitter();
  let answer = "";
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return answer;
    if (!value) continue;
    for (const line of lines.push(decode(value))) {
      const event = parseStreamLine(line);
      if (event === null) continue;
      if (event.kind === "done") {
        // The rest of the stream is not wanted; let the connection go.
        reader.cancel().catch(() => {});
        return answer;
      }
      answer += event.text;
      onDelta(event.text, event.model);
    }
  }
}
