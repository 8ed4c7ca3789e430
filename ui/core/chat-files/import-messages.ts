import type { Chat } from "../chat-store";
import { readImport, RefusedFile, type ImportResult } from "./import";

// What goes between the window and the worker that reads an import, so that
// neither the parse of a large file nor its checks hold the window: the
// chats come back in batches, each one short to take in.

export interface ImportRequest {
  text: string;
  have: string[];
}

export type ImportMessage =
  | { kind: "progress"; share: number }
  | { kind: "chats"; chats: Chat[] }
  | { kind: "done"; result: Omit<ImportResult, "added"> }
  | { kind: "refused"; message: string }
  | { kind: "failed"; message: string };

const BATCH = 200;

// The worker's side: reads the file and hands everything back.
export async function answerImport({ text, have }: ImportRequest, post: (m: ImportMessage) => void): Promise<void> {
  try {
    const result = await readImport(text, new Set(have), { onProgress: (share) => post({ kind: "progress", share }) });
    for (let i = 0; i < result.added.length; i += BATCH) post({ kind: "chats", chats: result.added.slice(i, i + BATCH) });
    const { added: _, ...rest } = result;
    post({ kind: "done", result: rest });
  } catch (error) {
    const message = error instanceof Error ? error.message : String(error);
    post({ kind: error instanceof RefusedFile ? "refused" : "failed", message });
  }
}

export interface ImportWorker {
  postMessage(request: ImportRequest): void;
  onmessage: ((event: { data: ImportMessage }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  terminate(): void;
}

// The window's side: the same result readImport gives, read by `worker`.
export function readImportWith(
  worker: ImportWorker,
  text: string,
  have: ReadonlySet<string>,
  onProgress?: (share: number) => void,
): Promise<ImportResult> {
  return new Promise((resolve, reject) => {
    const added: Chat[] = [];
    const end = () => worker.terminate();
    worker.onmessage = ({ data }) => {
      if (data.kind === "progress") onProgress?.(data.share);
      else if (data.kind === "chats") added.push(...data.chats);
      else if (data.kind === "done") {
        end();
        resolve({ ...data.result, added });
      } else {
        end();
        reject(data.kind === "refused" ? new RefusedFile(data.message) : new Error(data.message));
      }
    };
    worker.onerror = () => {
      end();
      reject(new Error("the import stopped unexpectedly"));
    };
    worker.postMessage({ text, have: [...have] });
  });
}
