// Every host command the interface calls, one typed function each: the name,
// the argument record and what the host answers. Nothing else names a
// command. Each call rejects with NoHostError outside the host and with the
// host's own text when the command fails.
//
// An answer is typed as the host sends it, each field `unknown`: the host
// may be older or newer than this document, so its readers check every field.
import { callHost } from "./host";

/** A host answer whose fields are read one by one. */
export type Unchecked<T> = { [K in keyof T]?: unknown } | null;

export interface SystemRam {
  used_ram_gb: number;
  total_ram_gb: number;
  ram_percentage: number;
  used_ram_mb: number;
  total_ram_mb: number;
  cpu_count: number;
}

/** One row of the models folder's listing. */
export interface OfflineModel {
  id: string;
  filename: string;
  installed: boolean;
  size: string;
}

/** The engine's record of a pull, or null when it wrote none (yet). */
export interface PullRecord {
  state: "running" | "done" | "failed";
  received: number;
  total: number;
  error: string;
}

export interface EngineStart {
  model: string;
  ctx_size?: number;
  threads?: number;
  context_memory?: "full" | "compact";
  // "auto", "cpu" (the processor only) or a GPU's name as get_gpus gives it.
  device?: string;
  gpu_layers?: number;
}

/** A GPU the engine can put a model on, with its memory in bytes. */
export interface Gpu {
  name: string;
  total_bytes: number;
  free_bytes: number;
}

export const getSystemRam = () => callHost<Unchecked<SystemRam>>("get_system_ram");

/** The GPUs; the list and each entry are checked by the reader. */
export const getGpus = () => callHost<Unchecked<{ gpus: unknown }>>("get_gpus");

/** The folder's rows; an array unless the host misbehaves. */
export const listOfflineModels = () => callHost<unknown>("list_offline_models");

/** The models folder's path, as text. */
export const getModelsDirectory = () => callHost<unknown>("get_models_directory");

export const openModelsFolder = () => callHost<unknown>("open_models_folder");

export const pullModel = (args: { model: string }) => callHost<unknown>("pull_model", { ...args });

export const pullStatus = (args: { model: string }) => callHost<Unchecked<PullRecord>>("pull_status", { ...args });

export const spawnOrvaneServer = (args: EngineStart) => callHost<unknown>("spawn_orvane_server", { ...args });

/** The desktop's urgency hint: a flashing taskbar button. */
export const requestAttention = () => callHost<unknown>("request_attention");

/** What a worker's check found; `detail` says why when it is not "ready". */
export interface WorkerCheck {
  address: string;
  state: string;
  detail: string;
  version: string;
  devices: number;
  free_bytes: number;
  total_bytes: number;
}

/** The other computers' list as the file holds it: a list of entries, members and all. */
export const getWorkers = () => callHost<unknown>("get_workers");

/** Replaces the list whole; the host checks every entry and refuses with its reason. */
export const setWorkers = (args: { workers: unknown[] }) => callHost<unknown>("set_workers", { ...args });

/** Asks one worker over its own protocol; the window waits for the answer (seconds at most). */
export const checkWorker = (args: { address: string }) => callHost<Unchecked<WorkerCheck>>("check_worker", { ...args });

// ---- Documents (src/commands/documents/documents.hpp) ------------------------
// Their answers are read whole: the document page and the retrieval take
// them as the host writes them.

export interface UnreadableFile {
  name: string;
  path: string;
  reason: string;
}

export interface DocumentFolder {
  // What the folder is removed by; absent from hosts before it, which take
  // the path.
  id?: number;
  // For the user to read: a name that is not UTF-8 has U+FFFD where it is
  // not, so it may not name the folder back to the host.
  path: string;
  files: number;
  indexed: number;
  unreadable: UnreadableFile[];
  // Why the folder could not be listed on the last run, else null.
  error: string | null;
}

export interface IndexingRecord {
  state: "running" | "done" | "failed" | "stopped";
  files_total: number;
  files_done: number;
  files_failed: number;
  pages: number;
  chunks: number;
  embedded: number;
  current: string | null;
  embedder: string | null;
  embedder_error: string | null;
  error: string | null;
}

export interface DocumentStatus {
  folders: DocumentFolder[];
  files: number;
  chunks: number;
  pages: number;
  indexing: IndexingRecord | null;
  embedder: { model: string; installed: boolean; port: number; query_prefix: string };
  full_text_only: boolean;
  // Whether this system's build reads PDFs' text (absent from hosts before
  // it, which all did).
  pdf_text?: boolean;
  // Why the index cannot be read when it is damaged (a rebuild replaces it);
  // absent from hosts before it.
  damaged?: string | null;
}

export interface DocumentHit {
  file: string;
  path: string;
  // 0 when the file has no pages.
  page: number;
  heading: string;
  excerpt: string;
  text: string;
}

export const documentStatus = () => callHost<DocumentStatus>("document_status");
export const addDocumentFolder = (path: string) => callHost<DocumentStatus>("add_document_folder", { path });
export const removeDocumentFolder = (folder: Pick<DocumentFolder, "id" | "path">) =>
  callHost<DocumentStatus>("remove_document_folder", folder.id !== undefined ? { id: folder.id } : { path: folder.path });
export const indexDocuments = (rebuild: boolean) =>
  callHost<DocumentStatus>("index_documents", { rebuild: rebuild ? 1 : 0 });
export const searchDocuments = (query: string, embedding: number[] | null, limit: number) =>
  callHost<DocumentHit[]>("search_documents", {
    query,
    embedding: embedding === null ? null : JSON.stringify(embedding),
    limit,
  });

// ---- Chat files (src/lib/chat_file_commands.hpp, src/commands/chats/) -------
// A file is named by the host (the user's choice in a dialog, or the backup
// rule) and travels under a handle, its text in parts the bridge can carry.

export interface FileStarted {
  handle: string;
  name: string;
  path: string;
}

export interface FileOpened {
  handle: string;
  name: string;
  bytes: number;
}

export interface BackupEntry {
  name: string;
  date: string;
  bytes: number;
}

/** A save dialog offering `name`; null when the user cancelled. */
export const exportChatsFile = (kind: "markdown" | "chats", name: string) =>
  callHost<Unchecked<FileStarted>>("export_chats_file", { kind, name });
/** An open dialog for a chats file; null when the user cancelled. */
export const importChatsFile = () => callHost<Unchecked<FileOpened>>("import_chats_file");
export const writeChatsFile = (handle: string, text: string) => callHost<unknown>("write_chats_file", { handle, text });
export const finishChatsFile = (handle: string) =>
  callHost<Unchecked<{ path: string; bytes: number }>>("finish_chats_file", { handle });
export const cancelChatsFile = (handle: string) => callHost<unknown>("cancel_chats_file", { handle });
export const readChatsFile = (handle: string) => callHost<Unchecked<{ text: string; done: boolean }>>("read_chats_file", { handle });
export const listBackups = () => callHost<Unchecked<{ folder: string; backups: BackupEntry[] }>>("list_backups");
/** Today's backup; once finished it must hold every chat of the one before but those it says were deleted. */
export const beginBackup = (fewerAllowed: boolean) =>
  callHost<Unchecked<FileStarted>>("begin_backup", { fewer_allowed: fewerAllowed ? 1 : 0 });
export const openBackup = (name: string) => callHost<Unchecked<FileOpened>>("open_backup", { name });
