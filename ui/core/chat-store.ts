import { StorageKeys } from "./storage-keys";
import { defaultStore, readKey, writeKey, type KeyValueStore } from "./storage";
import { NEW_CHAT_TITLE, titleFromQuestion } from "./chat-defaults";
import { DEFAULT_MODEL } from "./models/catalog";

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
  // A question of a chat that uses the documents: the excerpts found for it,
  // exactly as they were sent before it. Every later request sends them
  // again unchanged, so that the start of the conversation the engine has
  // already read stays the same.
  excerpts?: string;
  // An answer that failed after some of its text had come: why it stopped.
  interrupted?: string;
  // An answer that failed before any text came: its text is the failure.
  error?: true;
  // The model that answered, when it was not the one asked for.
  model?: string;
  // The user stopped the answer: its text is as far as it got.
  stopped?: true;
  // Every version of an answer asked for again, and which one is shown. The
  // shown one lives in the message's own fields (and in its question's
  // text), so that a reader that knows no versions reads what is shown; its
  // entry here is brought up to date when another is shown.
  versions?: AnswerVersion[];
  version?: number;
}

export interface AnswerVersion {
  question: string;
  // The question's excerpts and the answer's sources, as for a message.
  excerpts?: string;
  sources?: ChatSource[];
  content: string;
  timestamp: number;
  interrupted?: string;
  error?: true;
  stopped?: true;
  model?: string;
}

export interface Chat {
  id: string;
  title: string;
  model: string;
  createdAt: number;
  updatedAt: number;
  messages: ChatMessage[];
  // "Use my documents" is on; absent (as in chats made before there were
  // documents) it is off.
  useDocuments?: true;
}

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const isTime = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const isSource = (v: unknown): v is ChatSource =>
  isObject(v) && typeof v.filename === "string" && typeof v.pageOrSection === "string" && typeof v.snippet === "string";
const areSources = (v: unknown) => v === undefined || (Array.isArray(v) && v.every(isSource));
const isVersion = (v: unknown): v is AnswerVersion =>
  isObject(v) &&
  typeof v.question === "string" &&
  typeof v.content === "string" &&
  isTime(v.timestamp) &&
  (v.interrupted === undefined || typeof v.interrupted === "string") &&
  (v.error === undefined || v.error === true) &&
  (v.stopped === undefined || v.stopped === true) &&
  (v.model === undefined || typeof v.model === "string") &&
  (v.excerpts === undefined || typeof v.excerpts === "string") &&
  areSources(v.sources);

// What reading one stored value gave: the value to use (null when nothing
// usable was there), whether it differs from what was stored, and whether
// anything stored was dropped rather than filled in.
interface Repaired<T> {
  value: T | null;
  changed: boolean;
  lost: boolean;
  // What was dropped, said for a person, when something was.
  why?: string;
}

// Every stored message, whichever way it was stored, is checked here.
function repairMessage(v: unknown, index: number): Repaired<ChatMessage> {
  if (!isObject(v)) return { value: null, changed: true, lost: true, why: `message ${index + 1} is not a message` };
  if (v.role !== "user" && v.role !== "assistant") {
    return { value: null, changed: true, lost: true, why: `message ${index + 1} is from neither the user nor the assistant` };
  }
  const sourcesOk = areSources(v.sources);
  const excerptsOk = v.excerpts === undefined || typeof v.excerpts === "string";
  const interruptedOk = v.interrupted === undefined || typeof v.interrupted === "string";
  const versionsOk =
    v.versions === undefined ||
    (Array.isArray(v.versions) &&
      v.versions.length > 0 &&
      v.versions.every(isVersion) &&
      Number.isInteger(v.version) &&
      (v.version as number) >= 0 &&
      (v.version as number) < v.versions.length);
  const extrasOk =
    (v.error === undefined || v.error === true) &&
    (v.stopped === undefined || v.stopped === true) &&
    (v.model === undefined || typeof v.model === "string") &&
    versionsOk;
  if (
    typeof v.id === "string" &&
    typeof v.content === "string" &&
    isTime(v.timestamp) &&
    sourcesOk &&
    excerptsOk &&
    interruptedOk &&
    extrasOk
  ) {
    return { value: v as unknown as ChatMessage, changed: false, lost: false };
  }
  const message: ChatMessage = {
    id: typeof v.id === "string" ? v.id : `msg_restored_${index}`,
    role: v.role,
    content: typeof v.content === "string" ? v.content : "",
    timestamp: isTime(v.timestamp) ? v.timestamp : 0,
  };
  const sources = Array.isArray(v.sources) ? v.sources.filter(isSource) : [];
  if (sources.length > 0) message.sources = sources;
  if (typeof v.excerpts === "string") message.excerpts = v.excerpts;
  if (typeof v.interrupted === "string") message.interrupted = v.interrupted;
  if (v.error === true) message.error = true;
  if (v.stopped === true) message.stopped = true;
  if (typeof v.model === "string") message.model = v.model;
  if (versionsOk && Array.isArray(v.versions)) {
    message.versions = v.versions;
    message.version = v.version as number;
  }
  const damage = [
    v.content !== undefined && typeof v.content !== "string" && "its text is not text",
    !sourcesOk && "its sources cannot be read",
    !versionsOk && "its versions cannot be read",
    !excerptsOk && "its document excerpts are not text",
  ].filter((d): d is string => typeof d === "string");
  const lost = damage.length > 0;
  return { value: message, changed: true, lost, ...(lost && { why: `message ${index + 1}: ${damage.join(", ")}` }) };
}

// `key` is the id the chat is stored under, when it has one of its own.
function repairChat(v: unknown, index: number, key?: string): Repaired<Chat> {
  if (!isObject(v)) return { value: null, changed: true, lost: true };
  let changed = !Array.isArray(v.messages);
  let lost = v.messages !== undefined && !Array.isArray(v.messages);
  let why = lost ? "its messages are not a list" : undefined;
  const messages: ChatMessage[] = [];
  (Array.isArray(v.messages) ? v.messages : []).forEach((m, i) => {
    const message = repairMessage(m, i);
    changed ||= message.changed;
    lost ||= message.lost;
    why ??= message.why;
    if (message.value) messages.push(message.value);
  });
  const id = key ?? (typeof v.id === "string" && v.id !== "" ? v.id : null);
  if (
    !changed &&
    id !== null &&
    v.id === id &&
    typeof v.title === "string" &&
    typeof v.model === "string" &&
    isTime(v.createdAt) &&
    isTime(v.updatedAt)
  ) {
    return { value: v as unknown as Chat, changed: false, lost: false };
  }
  const firstAsked = messages.find((m) => m.role === "user")?.content.trim();
  const chat: Chat = {
    id: id ?? `chat_restored_${index}`,
    title: typeof v.title === "string" ? v.title : firstAsked ? titleFromQuestion(firstAsked) : NEW_CHAT_TITLE,
    model: typeof v.model === "string" ? v.model : DEFAULT_MODEL,
    createdAt: isTime(v.createdAt) ? v.createdAt : 0,
    updatedAt: isTime(v.updatedAt) ? v.updatedAt : 0,
    messages,
  };
  if (v.useDocuments === true) chat.useDocuments = true;
  return { value: chat, changed: true, lost, ...(why !== undefined && { why }) };
}

// A chat that came from outside (a file the user chose), read by the rules
// stored chats are read by: taken as it is when whole, filled in where only
// something optional is missing, refused with the reason when reading it
// would drop anything it holds.
export function checkChat(v: unknown, index: number): { chat: Chat } | { why: string } {
  if (!isObject(v)) return { why: "it is not a chat" };
  // The id is what tells a chat already here from a new one.
  if (typeof v.id !== "string" || v.id === "") return { why: "it has no id" };
  const chat = repairChat(v, index);
  if (!chat.value) return { why: "it is not a chat" };
  if (chat.lost) return { why: chat.why ?? "part of it cannot be read" };
  return { chat: chat.value };
}

export interface LegacyChats {
  chats: Chat[];
  // Something stored under the old key could not be read: it is still there.
  lost: boolean;
}

// The whole list as one JSON array in local storage, the way chats were kept
// before the database. This value is only ever read: it stays as it was, so
// that an older version of the program still finds its chats.
export function readLegacyChats(store: KeyValueStore | null = defaultStore()): LegacyChats {
  const raw = readKey(StorageKeys.chats, store);
  if (raw === null || raw === "") return { chats: [], lost: false };
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return { chats: [], lost: true };
  }
  if (!Array.isArray(parsed)) return { chats: [], lost: true };
  let lost = false;
  const chats: Chat[] = [];
  const ids = new Set<string>();
  parsed.forEach((v, i) => {
    const chat = repairChat(v, i);
    lost ||= chat.lost;
    if (!chat.value) return;
    // Chats are stored by id: two with the same id must not become one.
    let c = chat.value;
    if (ids.has(c.id)) {
      let n = 2;
      while (ids.has(`${c.id}_${n}`)) n++;
      c = { ...c, id: `${c.id}_${n}` };
    }
    ids.add(c.id);
    chats.push(c);
  });
  return { chats, lost };
}

/*
 * The chat database: one record per chat in the web view's IndexedDB, so
 * that a save writes only the chats that changed (while an answer streams,
 * that one chat) and the history has no limit short of the disk.
 *
 *   chats  key: the chat's id; value: { order, chat }. The list is sorted by
 *          `order`, ascending: a new chat gets a smaller number than the one
 *          it is put in front of, so no other record is rewritten. The index
 *          "order" lists the ids in that order without reading any chat, so
 *          that the newest chats can be read, and shown, first.
 *   aside  damaged records, kept as they were read (at most MAX_KEPT_ASIDE).
 *   meta   "migrated": written in the same transaction as the first copy of
 *          the chats found in local storage, so that a copy cut short at any
 *          point leaves no mark and is made again, from the old value, at the
 *          next start.
 */
export const CHAT_DATABASE = "orvane";
// 2 added the index on `order`.
const DATABASE_VERSION = 2;
const CHATS = "chats";
const BY_ORDER = "order";
const ASIDE = "aside";
const META = "meta";
const MIGRATED = "migrated";
export const MAX_KEPT_ASIDE = 20;
// Chats read before anything is shown (about a screenful and more), then per
// part in the background: small enough that reading one costs no more than a
// frame or two.
const FIRST_PART = 60;
const PART = 100;

interface ChatRecord {
  order: number;
  chat: Chat;
}

export interface LoadedChats {
  chats: Chat[];
  // Some stored chats could not be read; what was stored is kept as it was.
  keptAside: boolean;
  // The chat database, where the chats live, could not be opened: why. The
  // list is then empty, and nothing is saved over what is stored.
  unavailable?: string;
}

// Chats read at start-up, a part at a time, in list order: the first part is
// the newest chats and the open one; each later part goes in front of the
// chat `before` (one handed over earlier, out of turn) or, when null, after
// all the others. The receiver must add the part to its list before it
// returns, and may save from inside: the store counts the part as stored just
// before handing it over, and a save only ever touches chats it has counted,
// so one made while the rest are still being read cannot replace or delete
// them.
export type ChatPart = (chats: Chat[], before: string | null) => void;

export interface LoadOptions {
  openId?: string | null;
  onPart?: ChatPart;
}

export interface ChatStore {
  // Resolves once every stored chat is read, with the whole list.
  load(options?: LoadOptions): Promise<LoadedChats>;
  // False when the list could not be stored; the next call tries again with
  // everything that is not stored yet.
  save(chats: Chat[]): Promise<boolean>;
}

export function defaultIndexedDB(): IDBFactory | null {
  try {
    return globalThis.indexedDB ?? null;
  } catch {
    return null;
  }
}

// How long start-up waits for the database to open and answer its first
// question: an open that never completes must not leave the window blank.
export const OPEN_LIMIT_MS = 4000;

class TimedOut extends Error {}

function withinTime<T>(promise: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new TimedOut(`${what} did not answer within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

function openDatabase(factory: IDBFactory): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = factory.open(CHAT_DATABASE, DATABASE_VERSION);
    request.onupgradeneeded = () => {
      const db = request.result;
      const chats = db.objectStoreNames.contains(CHATS)
        ? request.transaction!.objectStore(CHATS)
        : db.createObjectStore(CHATS);
      if (!chats.indexNames.contains(BY_ORDER)) chats.createIndex(BY_ORDER, "order");
      if (!db.objectStoreNames.contains(ASIDE)) db.createObjectStore(ASIDE, { autoIncrement: true });
      if (!db.objectStoreNames.contains(META)) db.createObjectStore(META);
    };
    request.onsuccess = () => {
      const db = request.result;
      // A newer version opened elsewhere takes over; saves here then fail.
      db.onversionchange = () => db.close();
      resolve(db);
    };
    request.onerror = () => reject(request.error ?? new Error("the chat database could not be opened"));
  });
}

// Runs `body` in one transaction and resolves with what its result function
// gives once the transaction has committed; rejects when it aborts. With
// `commitNow`, `body` makes every request itself, none from a callback.
function inTransaction<T>(
  db: IDBDatabase,
  stores: string[],
  mode: IDBTransactionMode,
  body: (tx: IDBTransaction) => () => T,
  commitNow = false,
): Promise<T> {
  return new Promise((resolve, reject) => {
    let tx: IDBTransaction | undefined;
    try {
      tx = db.transaction(stores, mode);
      const result = body(tx);
      tx.oncomplete = () => resolve(result());
      // Everything is asked for: commit now rather than after this task, so
      // that a save made as the page goes away is not left behind with it.
      if (commitNow) tx.commit?.();
      tx.onabort = () => reject(tx!.error ?? new Error("the chat database transaction was aborted"));
    } catch (error) {
      try {
        tx?.abort();
      } catch {
        // Already finished.
      }
      reject(error);
    }
  });
}

const UNREADABLE = Symbol("unreadable");

class ChatDatabase implements ChatStore {
  private db: IDBDatabase | null = null;
  private migrated = false;
  // What the database holds: each chat object as last written, and its order.
  private readonly saved = new Map<string, Chat>();
  private readonly order = new Map<string, number>();
  // The list last stored whole, when every chat on it is stored as it is.
  private lastSaved: Chat[] | null = null;

  constructor(
    private readonly factory: IDBFactory | null,
    private readonly storage: KeyValueStore | null,
  ) {}

  async load({ openId = null, onPart }: LoadOptions = {}): Promise<LoadedChats> {
    const whole = (loaded: LoadedChats) => {
      onPart?.(loaded.chats, null);
      return loaded;
    };
    let first: { migrated: boolean; keys: IDBValidKey[]; total: number };
    try {
      if (!this.factory) throw new Error("IndexedDB is not available");
      const factory = this.factory;
      const opening = openDatabase(factory);
      this.db = await withinTime(opening, OPEN_LIMIT_MS, "the chat database").catch((error: unknown) => {
        // Should it open after all, it is not used.
        if (error instanceof TimedOut) void opening.then((db) => db.close(), () => {});
        throw error;
      });
      const db = this.db;
      // One trip for what start-up must know first: whether the copy from the
      // old storage is done, the list order, and whether every record is on
      // it. Only the index is listed: listing the records' own keys reads
      // every chat from disk, which start-up must not wait for.
      first = await withinTime(
        inTransaction(db, [META, CHATS], "readonly", (tx) => {
          const migrated = tx.objectStore(META).get(MIGRATED);
          const keys = tx.objectStore(CHATS).index(BY_ORDER).getAllKeys();
          const total = tx.objectStore(CHATS).count();
          return () => ({ migrated: migrated.result !== undefined, keys: keys.result, total: total.result });
        }),
        OPEN_LIMIT_MS,
        "the chat database",
      );
    } catch (error) {
      this.db?.close();
      this.db = null;
      // Once the chats have moved, the old list is out of date: showing it
      // would bring back deleted chats and lose recent ones.
      if (readKey(StorageKeys.chatsMoved, this.storage) === "1") {
        console.error("Could not open the chat database; the chats stay as they are stored:", error);
        return whole({ chats: [], keptAside: false, unavailable: error instanceof Error ? error.message : String(error) });
      }
      // Without the database the old list, still current, is shown; saving reports failure.
      console.error("Could not open the chat database; chats will not be saved:", error);
      const legacy = readLegacyChats(this.storage);
      return whole({ chats: legacy.chats, keptAside: legacy.lost });
    }
    if (first.migrated) {
      this.migrated = true;
      this.markMoved();
      return this.readRecords(this.db, first.keys, first.total > first.keys.length, openId, onPart);
    }
    const legacy = readLegacyChats(this.storage);
    await this.copyAll(legacy.chats);
    return whole({ chats: legacy.chats, keptAside: legacy.lost });
  }

  private markMoved() {
    if (readKey(StorageKeys.chatsMoved, this.storage) !== "1") writeKey(StorageKeys.chatsMoved, "1", this.storage);
  }

  async save(chats: Chat[]): Promise<boolean> {
    const db = this.db;
    if (!db) {
      console.error("Failed to save chats:", new Error("the chat database is not available"));
      return false;
    }
    if (!this.migrated) return this.copyAll(chats);
    const changed = this.changedInPlace(chats);
    if (changed) return this.write(chats, changed, []);

    const orders = this.ordersFor(chats);
    const puts: [string, ChatRecord][] = [];
    const present = new Set<string>();
    for (const chat of chats) {
      present.add(chat.id);
      const order = orders.get(chat.id)!;
      if (this.saved.get(chat.id) !== chat || this.order.get(chat.id) !== order) puts.push([chat.id, { order, chat }]);
    }
    const deletes = [...this.saved.keys()].filter((id) => !present.has(id));
    return this.write(chats, puts, deletes);
  }

  // While an answer streams, each save finds the list as it last stored it
  // but for one chat object replaced in place: that case is found with one
  // walk comparing objects, without the lookups the general case makes per
  // chat, so that a save costs the same whatever the history holds.
  private changedInPlace(chats: Chat[]): [string, ChatRecord][] | null {
    const last = this.lastSaved;
    if (!last || last.length !== chats.length) return null;
    const puts: [string, ChatRecord][] = [];
    for (let i = 0; i < chats.length; i++) {
      const chat = chats[i]!;
      if (chat === last[i]) continue;
      if (chat.id !== last[i]!.id) return null;
      puts.push([chat.id, { order: this.order.get(chat.id)!, chat }]);
    }
    return puts;
  }

  private async write(chats: Chat[], puts: [string, ChatRecord][], deletes: string[]): Promise<boolean> {
    const db = this.db!;
    if (puts.length > 0 || deletes.length > 0) {
      try {
        await inTransaction(db, [CHATS], "readwrite", (tx) => {
          const store = tx.objectStore(CHATS);
          for (const [id, record] of puts) store.put(record, id);
          for (const id of deletes) store.delete(id);
          return () => undefined;
        }, true);
      } catch (error) {
        console.error("Failed to save chats:", error);
        return false;
      }
    }
    for (const [id, record] of puts) {
      this.saved.set(id, record.chat);
      this.order.set(id, record.order);
    }
    for (const id of deletes) {
      this.saved.delete(id);
      this.order.delete(id);
    }
    // Every chat on this list is now stored as it is.
    this.lastSaved = chats;
    return true;
  }

  // Writes the whole list in place of whatever the chat records hold, with
  // the mark that the copy is done, and reads it back.
  private async copyAll(chats: Chat[]): Promise<boolean> {
    const db = this.db!;
    try {
      await inTransaction(db, [CHATS, META], "readwrite", (tx) => {
        const store = tx.objectStore(CHATS);
        store.clear();
        chats.forEach((chat, order) => store.put({ order, chat } satisfies ChatRecord, chat.id));
        tx.objectStore(META).put({ from: StorageKeys.chats, at: Date.now(), chats: chats.length }, MIGRATED);
        return () => undefined;
      }, true);
      const [keys, values] = await inTransaction(db, [CHATS], "readonly", (tx) => {
        const keys = tx.objectStore(CHATS).getAllKeys();
        const values = tx.objectStore(CHATS).getAll();
        return () => [keys.result, values.result as unknown[]] as const;
      });
      if (!sameChats(chats, keys, values)) {
        await inTransaction(db, [META], "readwrite", (tx) => {
          tx.objectStore(META).delete(MIGRATED);
          return () => undefined;
        });
        throw new Error("the copied chats did not read back as they were written");
      }
    } catch (error) {
      console.error("Failed to save chats:", error);
      return false;
    }
    this.migrated = true;
    this.markMoved();
    this.saved.clear();
    this.order.clear();
    this.lastSaved = null;
    chats.forEach((chat, order) => {
      this.saved.set(chat.id, chat);
      this.order.set(chat.id, order);
    });
    return true;
  }

  // Reads the records a part at a time, newest first, the open chat in the
  // first part; each part is repaired, counted as stored and handed over.
  // `keys` is the list order from the index; `unindexedToo` says that some
  // records are not on it.
  private async readRecords(
    db: IDBDatabase,
    keys: IDBValidKey[],
    unindexedToo: boolean,
    openId: string | null,
    onPart?: ChatPart,
  ): Promise<LoadedChats> {
    const indexedCount = keys.length;

    const parts: IDBValidKey[][] = [keys.slice(0, FIRST_PART)];
    for (let i = FIRST_PART; i < keys.length; i += PART) parts.push(keys.slice(i, i + PART));
    // The open chat comes with the first part, wherever it is on the list.
    const openAt = openId === null ? -1 : keys.indexOf(openId);
    const early = openAt >= FIRST_PART ? openId : null;
    if (early !== null) {
      // Its own part is cut in two where it was: one piece goes before it, one after.
      const p = 1 + Math.floor((openAt - FIRST_PART) / PART);
      const own = parts[p]!;
      const at = own.indexOf(early);
      parts.splice(p, 1, own.slice(0, at), own.slice(at + 1));
      parts[0]!.push(early);
    }
    // Records without a usable order are not in the index: once the others
    // are read, they are found and go after all of them.
    const unindexed = async () => {
      const all = await inTransaction(db, [CHATS], "readonly", (tx) => {
        const request = tx.objectStore(CHATS).getAllKeys();
        return () => request.result;
      });
      const indexed = new Set(keys.slice(0, indexedCount));
      return all.filter((key) => !indexed.has(key));
    };

    let keptAside = false;
    let lastOrder = 0;
    const loaded: ChatRecord[] = [];
    let looked = !unindexedToo;
    for (let p = 0; p < parts.length || !looked; p++) {
      if (p === parts.length) {
        looked = true;
        const rest = await unindexed();
        keys.push(...rest);
        for (let i = 0; i < rest.length; i += PART) parts.push(rest.slice(i, i + PART));
        if (p === parts.length) break;
      }
      const part = parts[p]!;
      if (part.length === 0) continue;
      const values = await this.readPart(db, part);
      const records: ChatRecord[] = [];
      const damaged: { key: string; value: unknown; repaired?: ChatRecord }[] = [];
      part.forEach((key, i) => {
        const value = values[i];
        if (value === UNREADABLE || typeof key !== "string") {
          keptAside = true; // left where it is, untouched
          return;
        }
        const chat = isObject(value) ? repairChat(value.chat, loaded.length + records.length, key) : null;
        if (!chat?.value) {
          damaged.push({ key, value });
          keptAside = true;
          return;
        }
        const order = isObject(value) && isTime(value.order) ? value.order : undefined;
        // Keys come in list order: one without an order of its own is last so far.
        const record = { order: order ?? ++lastOrder, chat: chat.value };
        if (order !== undefined) lastOrder = Math.max(lastOrder, order);
        if (chat.changed || order === undefined) {
          damaged.push({ key, value, repaired: record });
          keptAside ||= chat.lost;
        }
        records.push(record);
      });
      const repairsStored = damaged.length === 0 || (await this.keepAside(db, damaged));
      // After the open chat, handed over out of turn, or after everything.
      const before = early !== null && p > 0 && keys.indexOf(part[0]!) < openAt ? early : null;
      const counted: string[] = [];
      for (const record of records) {
        loaded.push(record);
        // A repaired chat that could not be written yet is written by the next save.
        if (!repairsStored && damaged.some((d) => d.repaired === record)) continue;
        this.saved.set(record.chat.id, record.chat);
        this.order.set(record.chat.id, record.order);
        counted.push(record.chat.id);
      }
      try {
        onPart?.(records.map((r) => r.chat), before);
      } catch (error) {
        // Chats the list does not hold must not count as stored: a save would delete them.
        for (const id of counted) {
          this.saved.delete(id);
          this.order.delete(id);
        }
        throw error;
      }
    }
    loaded.sort((a, b) => a.order - b.order);
    return { chats: loaded.map((r) => r.chat), keptAside };
  }

  // One transaction for the part; a record the browser cannot deserialise
  // fails only its own request, and a part that fails as a whole is read again
  // one record at a time, so that the others load.
  private async readPart(db: IDBDatabase, keys: IDBValidKey[]): Promise<unknown[]> {
    const read = (some: IDBValidKey[]) =>
      inTransaction(db, [CHATS], "readonly", (tx) => {
        const values: unknown[] = some.map(() => UNREADABLE);
        some.forEach((key, i) => {
          const request = tx.objectStore(CHATS).get(key);
          request.onsuccess = () => (values[i] = request.result);
          request.onerror = (e) => e.preventDefault();
        });
        return () => values;
      });
    try {
      return await read(keys);
    } catch {
      const values: unknown[] = [];
      for (const key of keys) values.push(await read([key]).then((v) => v[0], () => UNREADABLE));
      return values;
    }
  }

  // Moves unreadable records into the aside store and replaces repaired ones
  // by their repaired form, keeping the original beside them while there is
  // room. When the aside store is full, an unreadable record stays where it
  // is. Returns false when nothing could be written; saving goes on anyway.
  private async keepAside(
    db: IDBDatabase,
    damaged: { key: string; value: unknown; repaired?: ChatRecord }[],
  ): Promise<boolean> {
    try {
      await inTransaction(db, [CHATS, ASIDE], "readwrite", (tx) => {
        const chats = tx.objectStore(CHATS);
        const aside = tx.objectStore(ASIDE);
        const count = aside.count();
        count.onsuccess = () => {
          let room = MAX_KEPT_ASIDE - count.result;
          for (const { key, value, repaired } of damaged) {
            if (room > 0) {
              aside.add({ keptAt: Date.now(), key, value });
              room--;
              if (!repaired) chats.delete(key);
            }
            if (repaired) chats.put(repaired, key);
          }
        };
        return () => undefined;
      });
      return true;
    } catch (error) {
      console.error("Could not keep damaged chats aside; they are left as they are:", error);
      return false;
    }
  }

  // The order of every chat on the list: stored chats keep theirs, and each
  // run of new ones is numbered between its stored neighbours.
  private ordersFor(chats: Chat[]): Map<string, number> {
    const result = new Map<string, number>();
    let i = 0;
    while (i < chats.length) {
      const known = this.order.get(chats[i]!.id);
      if (known !== undefined) {
        result.set(chats[i]!.id, known);
        i++;
        continue;
      }
      let j = i;
      while (j < chats.length && !this.order.has(chats[j]!.id)) j++;
      const before = i > 0 ? result.get(chats[i - 1]!.id) : undefined;
      const after = j < chats.length ? this.order.get(chats[j]!.id) : undefined;
      const n = j - i;
      for (let k = 0; k < n; k++) {
        let order: number;
        if (before === undefined) order = after === undefined ? k : after - (n - k);
        else if (after === undefined) order = before + k + 1;
        else order = before + ((after - before) * (k + 1)) / (n + 1);
        result.set(chats[i + k]!.id, order);
      }
      i = j;
    }
    return result;
  }
}

function sameChats(chats: Chat[], keys: IDBValidKey[], values: unknown[]): boolean {
  if (keys.length !== chats.length || values.length !== chats.length) return false;
  const byId = new Map<IDBValidKey, unknown>(keys.map((k, i) => [k, values[i]]));
  return chats.every((chat) => {
    const record = byId.get(chat.id);
    if (!isObject(record) || !isObject(record.chat)) return false;
    const stored = record.chat as unknown as Chat;
    return (
      stored.id === chat.id &&
      stored.updatedAt === chat.updatedAt &&
      stored.messages.length === chat.messages.length &&
      stored.messages.every((m, i) => m.content === chat.messages[i]!.content)
    );
  });
}

export function openChatStore(
  factory: IDBFactory | null = defaultIndexedDB(),
  storage: KeyValueStore | null = defaultStore(),
): ChatStore {
  return new ChatDatabase(factory, storage);
}

export function loadActiveChatId(store: KeyValueStore | null = defaultStore()): string | null {
  return readKey(StorageKeys.activeChatId, store);
}

export function saveActiveChatId(id: string, store: KeyValueStore | null = defaultStore()): boolean {
  return writeKey(StorageKeys.activeChatId, id, store).ok;
}
