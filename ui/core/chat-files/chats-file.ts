import { checkChat, type Chat } from "../chat-store";

/*
 * Orvane's own file of chats: one JSON object,
 *
 *   { "format": "orvane-chats", "version": 1, "exported_at": <ms>,
 *     "chats": [ <chat as stored>, ... ],
 *     "deleted": [ { "id": ..., "title": ..., "at": <ms> }, ... ] }   (backups only)
 *
 * each chat exactly as the chat store keeps it, so that nothing the store
 * holds (versions, sources, marks, fields a newer program adds) is left out,
 * and read back through the store's own checks. README.md documents it.
 */
export const CHATS_FORMAT = "orvane-chats";
export const CHATS_FORMAT_VERSION = 1;

// A chat the user deleted, as a backup records it: it is why that backup may
// hold fewer chats than the one before.
export interface DeletedChat {
  id: string;
  title: string;
  at: number;
}

export interface ChatsFileHead {
  exportedAt: number;
  deleted?: DeletedChat[];
}

// The file as pieces, a chat a line, so that a writer can hand it on in parts
// without holding a second copy of every chat as one string.
export function* chatsFilePieces(chats: readonly Chat[], head: ChatsFileHead): Generator<string> {
  const start: Record<string, unknown> = { format: CHATS_FORMAT, version: CHATS_FORMAT_VERSION, exported_at: head.exportedAt };
  if (head.deleted) start.deleted = head.deleted;
  // The object without its closing brace, then the list.
  yield `${JSON.stringify(start).slice(0, -1)},"chats":[`;
  for (let i = 0; i < chats.length; i++) yield `${i === 0 ? "\n" : ",\n"}${JSON.stringify(chats[i])}`;
  yield "\n]}\n";
}

export const chatsFileText = (chats: readonly Chat[], head: ChatsFileHead) => [...chatsFilePieces(chats, head)].join("");

// One entry that could not be taken, and why.
export interface Unreadable {
  title: string | null;
  why: string;
}

export interface ReadEntry {
  chat?: Chat;
  empty?: true;
  unreadable?: Unreadable;
}

// A file that is refused whole: nothing of it is imported.
export class RefusedFile extends Error {}

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

// The entries of an Orvane file, checked for what the file as a whole must be.
export function ownFileEntries(file: Obj): unknown[] {
  if (typeof file.version !== "number" || !Number.isInteger(file.version) || file.version < 1) {
    throw new RefusedFile("it names no version of Orvane's format");
  }
  if (file.version > CHATS_FORMAT_VERSION) {
    throw new RefusedFile(`it was written by a newer Orvane (format version ${file.version}); update Orvane to read it`);
  }
  if (!Array.isArray(file.chats)) throw new RefusedFile("its list of chats is missing");
  return file.chats;
}

export function readOwnEntry(v: unknown, index: number): ReadEntry {
  const checked = checkChat(v, index);
  if ("chat" in checked) return { chat: checked.chat };
  const title = isObject(v) && typeof v.title === "string" ? v.title : null;
  return { unreadable: { title, why: checked.why } };
}

export const isOwnFile = (v: unknown): v is Obj => isObject(v) && v.format === CHATS_FORMAT;
