import type { Chat } from "../chat-store";
import { chatFromConversation, isConversationList } from "./chatgpt";
import { isOwnFile, ownFileEntries, readOwnEntry, RefusedFile, type ReadEntry, type Unreadable } from "./chats-file";

export { RefusedFile };

export interface ImportResult {
  kind: "orvane" | "chatgpt";
  // New chats, in the file's order.
  added: Chat[];
  // Chats whose id is here already (or came earlier in the same file).
  already: number;
  // Conversations with no message in them.
  empty: number;
  unreadable: Unreadable[];
}

export interface ImportOptions {
  // Called as entries are read, with the share done (0 to 1).
  onProgress?: (share: number) => void;
  // Lets the window draw between runs of entries.
  pause?: () => Promise<void>;
}

// Entries read between two pauses: a few milliseconds of work.
const ENTRIES_PER_RUN = 40;

// Reads a chats file the user chose: Orvane's own or ChatGPT's
// conversations.json. Chats whose id is in `have` are counted, not taken:
// an import adds, it never replaces. A file that is neither, or not JSON,
// is refused whole with RefusedFile.
export async function readImport(text: string, have: ReadonlySet<string>, options: ImportOptions = {}): Promise<ImportResult> {
  let parsed: unknown;
  try {
    // A byte-order mark, as some editors write, is no part of the JSON.
    parsed = JSON.parse(text.startsWith("\uFEFF") ? text.slice(1) : text);
  } catch (error) {
    const detail = error instanceof Error ? error.message : String(error);
    throw new RefusedFile(text.trim() === "" ? "the file is empty" : `it is not whole JSON (${detail}): damaged or not a chats file`);
  }
  let entries: unknown[];
  let read: (v: unknown, index: number) => ReadEntry;
  let kind: ImportResult["kind"];
  if (isOwnFile(parsed)) {
    entries = ownFileEntries(parsed);
    read = readOwnEntry;
    kind = "orvane";
  } else if (isConversationList(parsed)) {
    entries = parsed;
    read = chatFromConversation;
    kind = "chatgpt";
  } else {
    throw new RefusedFile("it is neither an Orvane chats file nor the conversations.json of a ChatGPT export");
  }

  const result: ImportResult = { kind, added: [], already: 0, empty: 0, unreadable: [] };
  const seen = new Set(have);
  for (let i = 0; i < entries.length; i++) {
    if (i > 0 && i % ENTRIES_PER_RUN === 0) {
      options.onProgress?.(i / entries.length);
      await options.pause?.();
    }
    const entry = read(entries[i], i);
    if (entry.chat) {
      if (seen.has(entry.chat.id)) {
        result.already++;
      } else {
        seen.add(entry.chat.id);
        result.added.push(entry.chat);
      }
    } else if (entry.empty) {
      result.empty++;
    } else if (entry.unreadable) {
      result.unreadable.push(entry.unreadable);
    }
  }
  options.onProgress?.(1);
  return result;
}

const count = (n: number, one: string, many: string) => `${n.toLocaleString("en-US")} ${n === 1 ? one : many}`;

// The outcome as the user is told it.
export function importSummary(r: ImportResult): string {
  const parts = [`Imported ${count(r.added.length, "chat", "chats")}`];
  if (r.already > 0) parts.push(`${count(r.already, "was", "were")} already here`);
  if (r.empty > 0) parts.push(`${count(r.empty, "had", "had")} no messages`);
  if (r.unreadable.length > 0) {
    const reasons = r.unreadable.slice(0, 3).map((u) => (u.title ? `“${u.title}”: ${u.why}` : u.why));
    const more = r.unreadable.length > 3 ? `, and ${r.unreadable.length - 3} more` : "";
    parts.push(`${count(r.unreadable.length, "could", "could")} not be read (${reasons.join("; ")}${more})`);
  }
  return parts.join("; ");
}
