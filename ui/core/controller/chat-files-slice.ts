import type { Chat } from "../chat-store";
import {
  beginBackup,
  cancelChatsFile,
  exportChatsFile,
  finishChatsFile,
  importChatsFile,
  listBackups,
  openBackup,
  readChatsFile,
  writeChatsFile,
  type BackupEntry,
  type FileOpened,
  type FileStarted,
  type Unchecked,
} from "../bridge/commands";
import { errorText, inHost } from "../bridge/host";
import { chatsFilePieces, type DeletedChat } from "../chat-files/chats-file";
import { chunked } from "../chat-files/chunks";
import { importSummary, RefusedFile } from "../chat-files/import";
import { readImportOffThread } from "../chat-files/import-off-thread";
import { chatMarkdown, fileNameFor, localDate } from "../chat-files/markdown";
import { StorageKeys } from "../storage-keys";
import { readKey, writeKey, type KeyValueStore } from "../storage";
import type { AppState } from "./state";
import { Store } from "./store";

export interface ChatFilesState {
  available: boolean;
  // What runs now, with the share done when known.
  task: { label: string; share: number | null } | null;
  // The outcome of the last export, import or restore, as the user is told.
  notice: { text: string; failed: boolean } | null;
  backupsFolder: string | null;
  // Newest first.
  backups: BackupEntry[];
  // Why the last backup was not written; null once one is.
  backupProblem: string | null;
}

// Text handed to the host per call: under the bridge's 1 MB once escaped,
// whatever the characters.
const PART_UNITS = 128 * 1024;
// Deletions older than this no longer explain a backup with fewer chats.
const DELETED_KEPT_MS = 90 * 24 * 3600 * 1000;
const DELETED_KEPT = 5000;
const BACKUP_CHECK_MS = 60 * 60 * 1000;

const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

function readDeleted(storage: KeyValueStore | null): DeletedChat[] {
  try {
    const list: unknown = JSON.parse(readKey(StorageKeys.deletedChats, storage) ?? "[]");
    if (!Array.isArray(list)) return [];
    return list.filter(
      (d): d is DeletedChat =>
        typeof d === "object" && d !== null && typeof d.id === "string" && typeof d.title === "string" && typeof d.at === "number",
    );
  } catch {
    return [];
  }
}

export interface ChatFilesDeps {
  store: Store<AppState>;
  // Stores the list as it is now.
  saveChats: () => void;
  // Resolves once every stored chat is in the list.
  settled: () => Promise<void>;
  storage: KeyValueStore | null;
  now: () => number;
}

// The user's chats as files: one chat or all of them exported where the user
// chooses, chats imported from Orvane's file or another assistant's export,
// and the daily backup the host keeps. Imports only ever add chats.
export function createChatFilesSlice({ store, saveChats, settled, storage, now }: ChatFilesDeps) {
  const files = new Store<ChatFilesState>({
    available: inHost(),
    task: null,
    notice: null,
    backupsFolder: null,
    backups: [],
    backupProblem: null,
  });
  let backedUpOn: string | null = null;
  let timer: ReturnType<typeof setInterval> | undefined;

  const busy = () => files.get().task !== null;
  const say = (text: string, failed = false) => files.set({ notice: { text, failed }, task: null });

  // Hands the text to a file the host has started, in parts, and puts it in
  // place; a failure part-way leaves nothing behind.
  async function writeOut(started: Unchecked<FileStarted>, pieces: Iterable<string>): Promise<string> {
    const handle = started?.handle;
    if (typeof handle !== "string") throw new Error("the host started no file");
    try {
      for (const part of chunked(pieces, PART_UNITS)) await writeChatsFile(handle, part);
      await finishChatsFile(handle);
    } catch (error) {
      await cancelChatsFile(handle).catch(() => {});
      throw error;
    }
    return typeof started?.name === "string" ? started.name : "the file";
  }

  async function exportTo(kind: "markdown" | "chats", name: string, pieces: () => Iterable<string>) {
    if (!inHost() || busy()) return;
    files.set({ task: { label: "Exporting…", share: null }, notice: null });
    try {
      const started = await exportChatsFile(kind, name);
      if (started === null) {
        files.set({ task: null });
        return;
      }
      // Chats still loading at start-up go too.
      await settled();
      say(`Saved ${await writeOut(started, pieces())}`);
    } catch (error) {
      say(`Could not export: ${errorText(error)}`, true);
    }
  }

  const chat = (id: string) => store.get().chats.find((c) => c.id === id);

  async function readAll(opened: Unchecked<FileOpened>): Promise<string> {
    const handle = opened?.handle;
    if (typeof handle !== "string") throw new Error("the host opened no file");
    const total = typeof opened?.bytes === "number" && opened.bytes > 0 ? opened.bytes : 0;
    const parts: string[] = [];
    let read = 0;
    for (;;) {
      const part = await readChatsFile(handle);
      if (typeof part?.text !== "string") throw new Error("the host's answer holds no text");
      parts.push(part.text);
      read += part.text.length;
      // Characters against bytes: near enough for a bar, capped at reading's half.
      files.set({ task: { label: "Reading…", share: total ? Math.min(read / total, 1) / 2 : null } });
      if (part.done === true) return parts.join("");
    }
  }

  async function importFrom(open: () => Promise<Unchecked<FileOpened>>) {
    if (!inHost() || busy()) return;
    // Chats added now could not be kept: saying they were imported would be untrue.
    const unavailable = store.get().chatsUnavailable;
    if (unavailable !== null) {
      say(`Nothing was imported: the chats cannot be stored now (${unavailable}).`, true);
      return;
    }
    files.set({ task: { label: "Importing…", share: null }, notice: null });
    try {
      const opened = await open();
      if (opened === null) {
        files.set({ task: null });
        return;
      }
      const text = await readAll(opened);
      // Chats still loading at start-up must count as here.
      await settled();
      const result = await readImportOffThread(text, new Set(store.get().chats.map((c) => c.id)), {
        onProgress: (share) => files.set({ task: { label: "Importing…", share: 0.5 + share / 2 } }),
        pause: nextTask,
      });
      // Chats made or imported while this one was read are left as they are.
      const have = new Set(store.get().chats.map((c) => c.id));
      const fresh = result.added.filter((c) => !have.has(c.id));
      result.already += result.added.length - fresh.length;
      result.added = fresh;
      if (fresh.length > 0) {
        store.set({ chats: [...store.get().chats, ...fresh] });
        saveChats();
      }
      say(importSummary(result));
    } catch (error) {
      const why = errorText(error);
      say(error instanceof RefusedFile ? `This file was not imported: ${why}. Nothing was changed.` : `Could not import: ${why}`, true);
    }
  }

  async function refreshBackups() {
    if (!inHost()) return;
    try {
      const answer = await listBackups();
      const backups = Array.isArray(answer?.backups) ? (answer.backups as BackupEntry[]) : [];
      files.set({ backups, backupsFolder: typeof answer?.folder === "string" ? answer.folder : null });
    } catch (error) {
      files.set({ backupProblem: `The backups cannot be listed: ${errorText(error)}` });
    }
  }

  // Writes today's backup of every chat. With `fewerAllowed`, also when it
  // holds fewer chats than the last one without their having been deleted.
  async function backUp(fewerAllowed = false) {
    const state = store.get();
    // A list that could not be read is not the user's chats.
    if (!inHost() || state.chatsUnavailable !== null) return;
    const today = localDate(now());
    try {
      const deleted = readDeleted(storage);
      const started = await beginBackup(fewerAllowed);
      await writeOut(started, chatsFilePieces(state.chats, { exportedAt: now(), deleted }));
      backedUpOn = today;
      files.set({ backupProblem: null });
    } catch (error) {
      // Tried today: the next start or day tries again.
      backedUpOn = today;
      files.set({ backupProblem: errorText(error) });
    }
    await refreshBackups();
  }

  // Backs up once every stored chat is loaded, and again on each new day the
  // window stays open.
  function startDaily() {
    if (!inHost()) return;
    void settled().then(() => backUp());
    timer = setInterval(() => {
      if (backedUpOn !== localDate(now())) void backUp();
    }, BACKUP_CHECK_MS);
  }

  return {
    store: files,
    startDaily,
    stop: () => clearInterval(timer),
    // The chat is gone by the user's choice: the next backup says so.
    recordDeleted(chat: Chat) {
      const since = now() - DELETED_KEPT_MS;
      const kept = readDeleted(storage).filter((d) => d.at >= since && d.id !== chat.id);
      kept.push({ id: chat.id, title: chat.title, at: now() });
      writeKey(StorageKeys.deletedChats, JSON.stringify(kept.slice(-DELETED_KEPT)), storage);
    },
    actions: {
      onExportMarkdown: (id: string) => {
        const c = chat(id);
        if (c) return exportTo("markdown", fileNameFor(c.title, "md"), () => [chatMarkdown(c)]);
        return Promise.resolve();
      },
      onExportChat: (id: string) => {
        const c = chat(id);
        if (c) return exportTo("chats", fileNameFor(c.title, "json"), () => chatsFilePieces([c], { exportedAt: now() }));
        return Promise.resolve();
      },
      onExportAll: () =>
        exportTo("chats", `Orvane chats ${localDate(now())}.json`, () => chatsFilePieces(store.get().chats, { exportedAt: now() })),
      onImportChats: () => importFrom(importChatsFile),
      onRestoreBackup: (name: string) => importFrom(() => openBackup(name)),
      onBackUpAnyway: () => backUp(true),
      onRefreshBackups: refreshBackups,
      onDismissNotice: () => files.set({ notice: null }),
    },
  };
}

export type ChatFilesSlice = ReturnType<typeof createChatFilesSlice>;
