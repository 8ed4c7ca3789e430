import { callHost } from "./host";

// The host's document commands, typed. See src/commands/documents/documents.hpp.

export interface UnreadableFile {
  name: string;
  path: string;
  reason: string;
}

export interface DocumentFolder {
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
export const removeDocumentFolder = (path: string) => callHost<DocumentStatus>("remove_document_folder", { path });
export const indexDocuments = (rebuild: boolean) =>
  callHost<DocumentStatus>("index_documents", { rebuild: rebuild ? 1 : 0 });
export const searchDocuments = (query: string, embedding: number[] | null, limit: number) =>
  callHost<DocumentHit[]>("search_documents", {
    query,
    embedding: embedding === null ? null : JSON.stringify(embedding),
    limit,
  });
