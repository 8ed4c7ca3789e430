import { readImport, type ImportOptions, type ImportResult } from "./import";
import { readImportWith, type ImportWorker } from "./import-messages";

function startWorker(): ImportWorker | null {
  try {
    if (typeof Worker !== "function") return null;
    return new Worker(new URL("./import-worker.ts", import.meta.url), { type: "module" }) as unknown as ImportWorker;
  } catch {
    return null;
  }
}

// Reads an import in a worker where there is one, so that the window keeps
// drawing whatever the file's size; where there is none (tests), a few dozen
// chats at a time on the window's thread.
export function readImportOffThread(
  text: string,
  have: ReadonlySet<string>,
  options: ImportOptions = {},
  worker: () => ImportWorker | null = startWorker,
): Promise<ImportResult> {
  const started = worker();
  if (!started) return readImport(text, have, options);
  return readImportWith(started, text, have, options.onProgress);
}
