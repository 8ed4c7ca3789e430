import type { ChatSource } from "../chat-store";
import {
  addDocumentFolder,
  documentStatus,
  indexDocuments,
  removeDocumentFolder,
  searchDocuments,
  type DocumentFolder,
  type DocumentStatus,
} from "../bridge/commands";
import { callHost, errorText, inHost } from "../bridge/host";
import { CHUNKS_PER_QUESTION, questionEmbedding, sourcesOf, withExcerpts } from "../documents/retrieval";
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
}

export function initialDocuments(storage: KeyValueStore | null): DocumentsState {
  return { status: null, error: null, unavailable: null, forNewChats: readKey(StorageKeys.documentsForNewChats, storage) === "1" };
}

// What a question is sent with when its chat uses the documents.
export interface Retrieved {
  // The system message: the user's system prompt, then the excerpts.
  system: (systemPrompt: string) => string;
  sources: ChatSource[];
}

// While the Documents page is open, or a run goes on, the status is read
// this often.
export const STATUS_POLL_MS = 1000;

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
    pull: (model: string) => callHost("pull_model", { model }),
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
      return { system: (prompt) => withExcerpts(prompt, hits), sources: sourcesOf(hits) };
    } catch (error) {
      console.warn("Could not search the documents:", error);
      return null;
    }
  }

  return {
    actions: {
      onOpenDocuments: () => {
        store.set({ view: "documents" });
        void refresh();
        poll();
      },
      onAddDocumentFolder: (path: string) => change(() => host.add(path.trim())),
      onRemoveDocumentFolder: (folder: DocumentFolder) => change(() => host.remove(folder)),
      onIndexDocuments: (rebuild: boolean) => change(() => host.index(rebuild)),
      onPullEmbeddingModel: async () => {
        const model = store.get().documents.status?.embedder.model;
        if (!model) return;
        try {
          await host.pull(model);
          set({ error: null });
        } catch (error) {
          set({ error: errorText(error) });
        }
      },
      onToggleUseDocuments,
    },
    refresh,
    retrieve,
    forNewChats: () => store.get().documents.forNewChats,
    stop: () => {
      if (timer !== undefined) clearInterval(timer);
      timer = undefined;
    },
  };
}

export type DocumentsSlice = ReturnType<typeof createDocumentsSlice>;
