import { StorageKeys } from "./storage-keys";
import { defaultStore, readKey, writeKey, type KeyValueStore } from "./storage";

export interface ChatSource {
  filename: string;
  pageOrSection: string;
  snippet: string;
}

export interface ChatMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  timestamp: number;
  sources?: ChatSource[];
  // An answer that failed after some of its text had come: why it stopped.
  interrupted?: string;
}

export interface Chat {
  id: string;
  title: string;
  model: string;
  createdAt: number;
  updatedAt: number;
  messages: ChatMessage[];
}

export interface ChatGroups {
  today: Chat[];
  yesterday: Chat[];
  previous7Days: Chat[];
  older: Chat[];
}

const DAY_MS = 86_400_000;
const NEW_CHAT_TITLE = "New conversation";
const DEFAULT_MODEL = "gemma-2b";
const TITLE_LENGTH = 32;
const MAX_KEPT_ASIDE = 100;

// Stores whose unreadable chat value could not be kept aside: saving there
// would destroy the only copy, so saves are refused for the rest of the run.
const mustNotOverwrite = new WeakSet<KeyValueStore>();

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const isTime = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const isSource = (v: unknown): v is ChatSource =>
  isObject(v) && typeof v.filename === "string" && typeof v.pageOrSection === "string" && typeof v.snippet === "string";

// Each returns the value to use and whether it differs from what was stored.
function repairMessage(v: unknown, index: number): [ChatMessage | null, boolean] {
  if (!isObject(v) || (v.role !== "user" && v.role !== "assistant")) return [null, true];
  const sourcesOk = v.sources === undefined || (Array.isArray(v.sources) && v.sources.every(isSource));
  const interruptedOk = v.interrupted === undefined || typeof v.interrupted === "string";
  if (typeof v.id === "string" && typeof v.content === "string" && isTime(v.timestamp) && sourcesOk && interruptedOk) {
    return [v as unknown as ChatMessage, false];
  }
  const message: ChatMessage = {
    id: typeof v.id === "string" ? v.id : `msg_restored_${index}`,
    role: v.role,
    content: typeof v.content === "string" ? v.content : "",
    timestamp: isTime(v.timestamp) ? v.timestamp : 0,
  };
  const sources = Array.isArray(v.sources) ? v.sources.filter(isSource) : [];
  if (sources.length > 0) message.sources = sources;
  if (typeof v.interrupted === "string") message.interrupted = v.interrupted;
  return [message, true];
}

function repairChat(v: unknown, index: number): [Chat | null, boolean] {
  if (!isObject(v)) return [null, true];
  let changed = !Array.isArray(v.messages);
  const messages: ChatMessage[] = [];
  (Array.isArray(v.messages) ? v.messages : []).forEach((m, i) => {
    const [message, messageChanged] = repairMessage(m, i);
    changed ||= messageChanged;
    if (message) messages.push(message);
  });
  const id = typeof v.id === "string" && v.id !== "" ? v.id : null;
  if (
    !changed &&
    id !== null &&
    typeof v.title === "string" &&
    typeof v.model === "string" &&
    isTime(v.createdAt) &&
    isTime(v.updatedAt)
  ) {
    return [v as unknown as Chat, false];
  }
  const firstAsked = messages.find((m) => m.role === "user")?.content.trim();
  return [
    {
      id: id ?? `chat_restored_${index}`,
      title: typeof v.title === "string" ? v.title : firstAsked ? firstAsked.slice(0, TITLE_LENGTH) : NEW_CHAT_TITLE,
      model: typeof v.model === "string" ? v.model : DEFAULT_MODEL,
      createdAt: isTime(v.createdAt) ? v.createdAt : 0,
      updatedAt: isTime(v.updatedAt) ? v.updatedAt : 0,
      messages,
    },
    true,
  ];
}

// Keeps `raw` under the first backup key that is free or already holds it;
// an older kept value is never replaced.
function keepAside(raw: string, store: KeyValueStore | null): void {
  if (!store) return;
  let failure: unknown = new Error("no free key");
  for (let n = 1; n <= MAX_KEPT_ASIDE; n++) {
    const key = n === 1 ? StorageKeys.unreadableChats : `${StorageKeys.unreadableChats}.${n}`;
    const kept = readKey(key, store);
    if (kept === raw) return;
    if (kept !== null) continue;
    const written = writeKey(key, raw, store);
    if (written.ok) return;
    failure = written.error;
    break;
  }
  mustNotOverwrite.add(store);
  console.error("Could not keep the unreadable stored chats aside; they will not be overwritten:", failure);
}

// A stored value that is not JSON, not a list, or holds entries that had to
// be repaired or dropped is kept aside first: the next save replaces it.
export function loadChats(store: KeyValueStore | null = defaultStore()): Chat[] {
  const raw = readKey(StorageKeys.chats, store);
  if (raw === null || raw === "") return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    keepAside(raw, store);
    return [];
  }
  if (!Array.isArray(parsed)) {
    keepAside(raw, store);
    return [];
  }
  let changed = false;
  const chats: Chat[] = [];
  parsed.forEach((v, i) => {
    const [chat, chatChanged] = repairChat(v, i);
    changed ||= chatChanged;
    if (chat) chats.push(chat);
  });
  if (changed) keepAside(raw, store);
  return chats;
}

// Returns false when the list could not be stored, so that the caller can
// tell the user that chats are no longer being saved.
export function saveChats(chats: Chat[], store: KeyValueStore | null = defaultStore()): boolean {
  if (store && mustNotOverwrite.has(store)) {
    console.error(
      "Failed to save chats to localStorage:",
      new Error("the stored chats could not be read nor kept aside, so they are left as they are"),
    );
    return false;
  }
  const written = writeKey(StorageKeys.chats, JSON.stringify(chats), store);
  if (!written.ok) {
    console.error("Failed to save chats to localStorage:", written.error);
    return false;
  }
  return true;
}

export function loadActiveChatId(store: KeyValueStore | null = defaultStore()): string | null {
  return readKey(StorageKeys.activeChatId, store);
}

export function saveActiveChatId(id: string, store: KeyValueStore | null = defaultStore()): boolean {
  return writeKey(StorageKeys.activeChatId, id, store).ok;
}

// Days are fixed 24-hour steps back from local midnight, so the day after a
// daylight-saving change "yesterday" is an hour off; input order is kept.
export function groupChatsByDate(chats: Chat[], now: number = Date.now()): ChatGroups {
  const midnight = new Date(now);
  midnight.setHours(0, 0, 0, 0);
  const today = midnight.getTime();
  const yesterday = today - DAY_MS;
  const weekAgo = today - 7 * DAY_MS;
  const groups: ChatGroups = { today: [], yesterday: [], previous7Days: [], older: [] };
  for (const chat of chats) {
    const key = chat.updatedAt || chat.createdAt;
    if (key >= today) groups.today.push(chat);
    else if (key >= yesterday) groups.yesterday.push(chat);
    else if (key >= weekAgo) groups.previous7Days.push(chat);
    else groups.older.push(chat);
  }
  return groups;
}
