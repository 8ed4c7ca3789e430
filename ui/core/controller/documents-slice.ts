import type { ChatSource } from "../chat-store";
import {
  addDocumentFolder,
  documentStatus,
  indexDocuments,
  pullModel,
  pullStatus,
  removeDocumentFolder,
  searchDocuments,
  type DocumentFolder,
  type DocumentStatus,
} from "../bridge/commands";
import { errorText, inHost } from "../bridge/host";
import { CHUNKS_PER_QUESTION, excerptsMessage, questionEmbedding, sourcesOf } from "../documents/retrieval";
import { describePull } from "../models/pull-view";
import { readKey, writeKey, type KeyValueStore } from "../storage";
import { StorageKeys } from "../storage-keys";
import type { Store } from "./store";
import { openChat, type AppState } from "./state";

export interface DocumentsState {
  // What the host last said of the folders and of indexing; null until it has.
  status: DocumentStatus | null;
  // Why the last change the user asked for failed, until the next one.
  error: string | null;
  // Why the status could not be read the last time it was asked for (the
  // index busy, damaged): said on the page, and asked again while it is open.
  unavailable: string | null;
  // Whether a chat started now uses the documents: the switch's last position.
  forNewChats: boolean;
  // The embedding model's download, as a chat model's is shown on its card:
  // where it has got (or how it ended), until the page asks for another.
  embedderPull: EmbedderPull | null;
}

export interface EmbedderPull {
  line: string;
  // 0 to 100 while the size is known, else null.
  percent: number | null;
  running: boolean;
}

export function initialDocuments(storage: KeyValueStore | null): DocumentsState {
  return {
    status: null,
    error: null,
    unavailable: null,
    forNewChats: readKey(StorageKeys.documentsForNewChats, storage) === "1",
    embedderPull: null,
  };
}

// What a question is sent with when its chat uses the documents.
export interface Retrieved {
  // The excerpts, as they go before the question.
  excerpts: string;
  sources: ChatSource[];
}

// While the Documents page is open, or a run goes on, the status is read
// this often.
export const STATUS_POLL_MS = 1000;
// How often the embedding model's pull record is read while it downloads.
export const EMBEDDER_PULL_POLL_MS = 1000;

export interface DocumentsDeps {
  store: Store<AppState>;
  storage: KeyValueStore | null;
  // Writes the chat list after a change.
  saveChats: () => void;
  host?: {
    status: typeof documentStatus;
    add: typeof addDocumentFolder;
    remove: typeof removeDocumentFolder;
    index: typeof indexDocuments;
    search: typeof searchDocuments;
    pull: (model: string) => Promise<unknown>;
    pullStatus: (model: string) => Promise<unknown>;
  };
  fetch?: (input: string, init?: RequestInit) => Promise<Response>;
  inHost?: () => boolean;
}

// The user's document folders (the Documents page) and the per-chat "Use my
// documents" switch; retrieval for a question of a chat that has it on.
export function createDocumentsSlice(deps: DocumentsDeps) {
  const { store } = deps;
  const host = deps.host ?? {
    status: documentStatus,
    add: addDocumentFolder,
    remove: removeDocumentFolder,
    index: indexDocuments,
    search: searchDocuments,
    pull: (model: string) => pullModel({ model }),
    pullStatus: (model: string) => pullStatus({ model }),
  };
  const hosted = deps.inHost ?? inHost;
  const set = (patch: Partial<DocumentsState>) => store.set((s) => ({ documents: { ...s.documents, ...patch } }));

  let timer: ReturnType<typeof setInterval> | undefined;
  const polling = () => {
    const { view, documents } = store.get();
    return view === "documents" || documents.status?.indexing?.state === "running";
  };
  const poll = () => {
    if (timer !== undefined) return;
    timer = setInterval(() => {
      if (!polling()) {
        clearInterval(timer);
        timer = undefined;
        return;
      }
      void refresh();
    }, STATUS_POLL_MS);
  };

  async function refresh(): Promise<DocumentStatus | null> {
    if (!hosted()) return null;
    try {
      const status = await host.status();
      set({ status, unavailable: null });
      if (polling()) poll();
      return status;
    } catch (error) {
      console.warn("Could not read the document status:", error);
      set({ unavailable: errorText(error) });
      if (polling()) poll();
      return null;
    }
  }

  // A change the page asked for: the reply is the new status, a refusal is
  // shown as it is.
  async function change(run: () => Promise<DocumentStatus>): Promise<boolean> {
    try {
      const status = await run();
      set({ status, error: null });
      poll();
      return true;
    } catch (error) {
      set({ error: errorText(error) });
      return false;
    }
  }

  function onToggleUseDocuments() {
    const state = store.get();
    const chat = openChat(state);
    const on = chat ? !chat.useDocuments : !state.documents.forNewChats;
    writeKey(StorageKeys.documentsForNewChats, on ? "1" : "0", deps.storage);
    set({ forNewChats: on });
    if (!chat) return;
    const next = { ...chat };
    if (on) next.useDocuments = true;
    else delete next.useDocuments;
    store.set({ chats: state.chats.map((c) => (c.id === chat.id ? next : c)) });
    deps.saveChats();
  }

  // The excerpts for a question and the sources they make, or null when
  // nothing is found or the host cannot search: the question then goes
  // alone, as it would with the switch off.
  async function retrieve(question: string): Promise<Retrieved | null> {
    if (!hosted()) return null;
    try {
      // Read afresh: folders may have been added, or an embedder installed,
      // since the page last looked.
      // A status that cannot be read now says nothing of the index: the
      // search is still asked, by full text when no earlier status tells of
      // an embedder.
      const status = (await refresh()) ?? store.get().documents.status;
      if (status && status.folders.length === 0) return null;
      const embedding = status ? await questionEmbedding(status, question, deps.fetch) : null;
      const hits = await host.search(question, embedding, CHUNKS_PER_QUESTION);
      if (hits.length === 0) return null;
      return { excerpts: excerptsMessage(hits), sources: sourcesOf(hits) };
    } catch (error) {
      console.warn("Could not search the documents:", error);
      return null;
    }
  }

  // The embedding model's download, one at a time, followed through the
  // engine's record of it until it lands or fails. An engine that keeps no
  // record is followed by the status alone: the model shows as installed
  // once its file is there.
  let pullTimer: ReturnType<typeof setTimeout> | undefined;
  const setPull = (embedderPull: EmbedderPull | null) => set({ embedderPull });

  function followPull(model: string, askedAt: number) {
    pullTimer = setTimeout(async () => {
      pullTimer = undefined;
      let record: unknown;
      try {
        record = await host.pullStatus(model);
      } catch (error) {
        record = { state: "failed", error: errorText(error) };
      }
      const view = describePull(record, Date.now() - askedAt);
      if (view.unrecorded && (await refresh())?.embedder.installed) {
        setPull({ line: "The embedding model is installed.", percent: 100, running: false });
        return;
      }
      setPull({ line: view.line, percent: view.percent, running: !view.ended });
      if (!view.ended) followPull(model, askedAt);
      else if (view.landed) void refresh();
    }, EMBEDDER_PULL_POLL_MS);
  }

  async function pullEmbedder() {
    const model = store.get().documents.status?.embedder.model;
    if (!model || store.get().documents.embedderPull?.running) return;
    setPull({ line: "Starting the download…", percent: null, running: true });
    const askedAt = Date.now();
    try {
      await host.pull(model);
    } catch (error) {
      setPull({ line: `Error: ${errorText(error)}`, percent: null, running: false });
      return;
    }
    followPull(model, askedAt);
  }

  // A download left running from before (another visit, another window) is
  // followed again when the page opens.
  async function resumePull() {
    const model = store.get().documents.status?.embedder.model;
    if (!model || store.get().documents.embedderPull?.running) return;
    try {
      const record = await host.pullStatus(model);
      if ((record as { state?: unknown } | null)?.state !== "running") return;
      const view = describePull(record, 0);
      setPull({ line: view.line, percent: view.percent, running: true });
      followPull(model, Date.now());
    } catch {
      // No record to read: nothing to follow.
    }
  }

  return {
    actions: {
      onOpenDocuments: () => {
        store.set({ view: "documents" });
        void refresh().then(resumePull);
        poll();
      },
      onAddDocumentFolder: (path: string) => change(() => host.add(path.trim())),
      onRemoveDocumentFolder: (folder: DocumentFolder) => change(() => host.remove(folder)),
      onIndexDocuments: (rebuild: boolean) => change(() => host.index(rebuild)),
      onPullEmbeddingModel: pullEmbedder,
      onToggleUseDocuments,
    },
    refresh,
    retrieve,
    forNewChats: () => store.get().documents.forNewChats,
    stop: () => {
      if (timer !== undefined) clearInterval(timer);
      timer = undefined;
      clearTimeout(pullTimer);
      pullTimer = undefined;
    },
  };
}

export type DocumentsSlice = ReturnType<typeof createDocumentsSlice>;
