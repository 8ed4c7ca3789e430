import {
  getModelsDirectory,
  listOfflineModels,
  openModelsFolder,
  pullModel,
  pullStatus,
} from "../bridge/commands";
import { errorText, inHost } from "../bridge/host";
import { modelsPageCatalog, type ModelCatalogEntry } from "../models/catalog";
import { installedIds, markDefaultInstalled, mergeHostListing } from "../models/listing";
import { describePull, PULL_LANDED_LINE, PULL_STARTED_LINE } from "../models/pull-view";
import { Store } from "./store";

/** How long after a pull the folder is listed again, where the pull cannot be followed. */
export const PULL_REFRESH_DELAY_MS = 6000;
/** How often a pending pull's record is read. */
export const PULL_POLL_MS = 1000;
/** How often the folder is listed for a pull the engine keeps no record of. */
export const PULL_LIST_MS = 5000;

/** Shown until the host names the models folder. */
export const STARTING_FOLDER = "~/.orvane/models";

export interface ModelsState {
  entries: ModelCatalogEntry[];
  folder: string;
  // A count rather than a flag: a manual refresh and one after a pull may overlap.
  refreshes: number;
  pulling: Record<string, boolean>;
  status: Record<string, string>;
  progress: Record<string, number | null>;
}

function startingState(): ModelsState {
  return {
    entries: modelsPageCatalog.map((e) => ({ ...e })),
    folder: STARTING_FOLDER,
    refreshes: 0,
    pulling: {},
    status: {},
    progress: {},
  };
}

// One showing of the models page: what it started (a listing, a pull's later
// refresh) may end after the page went away, and then changes nothing.
interface Visit {
  alive: boolean;
  // Pulls being followed, by id, with when each was asked for; the one timer
  // runs only while this is not empty.
  followed: Map<string, number>;
  pollTimer: ReturnType<typeof setTimeout> | null;
  // When the folder was last listed for pulls that keep no record.
  listedAt: number;
}

const closedVisit = (): Visit => ({ alive: false, followed: new Map(), pollTimer: null, listedAt: 0 });

interface HostListing {
  records: unknown[] | null;
  folder: string | null;
}

// Any failure, and the plain browser, leave the page on its own assumption.
async function readHostListing(): Promise<HostListing> {
  if (!inHost()) return { records: null, folder: null };
  try {
    const records = await listOfflineModels();
    const folder = await getModelsDirectory();
    return {
      records: Array.isArray(records) ? records : null,
      folder: typeof folder === "string" && folder !== "" ? folder : null,
    };
  } catch (error) {
    console.error("Failed to list models:", error);
    return { records: null, folder: null };
  }
}

// The models folder and the pulls into it. The models page shows this state
// while it is open: each visit starts from the catalog, lists the folder and
// follows again the pulls still running; leaving the page stops following.
export function createModelsSlice() {
  const store = new Store<ModelsState>(startingState());
  let visit = closedVisit();

  const setIn = (key: "pulling" | "status" | "progress", id: string, value: boolean | string | number | null) =>
    store.set((s) => ({ [key]: { ...s[key], [id]: value } }));

  // Resolves with the host's rows, or null when it gave none.
  const refresh = async (v: Visit = visit): Promise<unknown[] | null> => {
    if (!v.alive) return null;
    store.set((s) => ({ refreshes: s.refreshes + 1 }));
    const listing = await readHostListing();
    if (!v.alive) return null;
    if (listing.folder) store.set({ folder: listing.folder });
    if (listing.records && listing.records.length > 0) {
      const records = listing.records;
      store.set((s) => ({ entries: mergeHostListing(s.entries, records) }));
    } else {
      store.set((s) => ({ entries: markDefaultInstalled(s.entries) }));
    }
    store.set((s) => ({ refreshes: s.refreshes - 1 }));
    return listing.records;
  };

  const endPull = (v: Visit, id: string) => {
    v.followed.delete(id);
    setIn("pulling", id, false);
    setIn("progress", id, null);
  };

  // Reads the record of every followed pull and shows where each has got.
  // An engine that keeps no record is followed by listing the folder now and
  // then, until its file is there. Once a file has landed the list is read again.
  const pollPulls = async (v: Visit) => {
    let landed = false;
    const unrecorded: [string, number][] = [];
    for (const [id, askedAt] of [...v.followed]) {
      let record: unknown;
      try {
        record = await pullStatus({ model: id });
      } catch (error) {
        record = { state: "failed", error: errorText(error) };
      }
      if (!v.alive) return;
      const view = describePull(record, Date.now() - askedAt);
      if (view.unrecorded) unrecorded.push([id, askedAt]);
      setIn("status", id, view.line);
      setIn("progress", id, view.percent);
      if (view.ended) {
        v.followed.delete(id);
        landed ||= view.landed;
        if (!view.landed) endPull(v, id);
      }
    }
    if (unrecorded.length > 0 && Date.now() - v.listedAt >= PULL_LIST_MS) {
      v.listedAt = Date.now();
      const records = await refresh(v);
      if (!v.alive) return;
      const onDisk = installedIds(records);
      for (const [id] of unrecorded) {
        if (!onDisk.has(id) || !v.followed.has(id)) continue;
        v.followed.delete(id);
        setIn("status", id, PULL_LANDED_LINE);
        setIn("pulling", id, false);
        setIn("progress", id, null);
      }
    }
    if (landed) {
      await refresh(v);
      if (!v.alive) return;
      store.set((s) => {
        const pulling = { ...s.pulling };
        for (const id of Object.keys(pulling)) if (!v.followed.has(id)) pulling[id] = false;
        return { pulling };
      });
    }
    schedulePoll(v);
  };

  const schedulePoll = (v: Visit) => {
    if (!v.alive || v.pollTimer !== null || v.followed.size === 0) return;
    v.pollTimer = setTimeout(() => {
      v.pollTimer = null;
      void pollPulls(v);
    }, PULL_POLL_MS);
  };

  const follow = (v: Visit, id: string, askedAt: number) => {
    v.followed.set(id, askedAt);
    setIn("pulling", id, true);
    schedulePoll(v);
  };

  const pull = async (id: string) => {
    const v = visit;
    if (!v.alive) return;
    setIn("pulling", id, true);
    setIn("status", id, "Initiating pull via CLI...");
    if (!inHost()) {
      // Nothing to follow without the host: look again a little later.
      setIn("status", id, "Pull command sent.");
      setTimeout(async () => {
        await refresh(v);
        if (v.alive) setIn("pulling", id, false);
      }, PULL_REFRESH_DELAY_MS);
      return;
    }
    const askedAt = Date.now();
    try {
      await pullModel({ model: id });
    } catch (error) {
      if (!v.alive) return;
      setIn("status", id, `Error: ${errorText(error)}`);
      setIn("pulling", id, false);
      return;
    }
    if (!v.alive) return;
    setIn("status", id, PULL_STARTED_LINE);
    // The first listing for a pull without a record comes a while after it.
    v.listedAt = Date.now();
    follow(v, id, askedAt);
  };

  // A pull still running from an earlier visit is followed again.
  const resumePulls = async (v: Visit) => {
    if (!inHost()) return;
    for (const entry of modelsPageCatalog) {
      let record: unknown;
      try {
        record = await pullStatus({ model: entry.id });
      } catch {
        return;
      }
      if (!v.alive) return;
      const view = describePull(record, 0);
      if ((record as { state?: unknown } | null)?.state !== "running") continue;
      setIn("status", entry.id, view.line);
      setIn("progress", entry.id, view.percent);
      follow(v, entry.id, Date.now());
    }
  };

  // The page is shown: it starts from the catalog, lists the folder and
  // follows the pulls still running. The function returned ends the visit.
  const open = (): (() => void) => {
    visit.alive = false;
    const v: Visit = { ...closedVisit(), alive: true };
    visit = v;
    void refresh(v);
    void resumePulls(v);
    return () => {
      v.alive = false;
      if (v.pollTimer !== null) clearTimeout(v.pollTimer);
      v.pollTimer = null;
      // The next visit starts afresh.
      if (visit === v) store.set(startingState());
    };
  };

  const actions = {
    refresh: () => refresh(),
    pull,
    openFolder: () => {
      if (!inHost()) return;
      openModelsFolder().catch((error) => console.error("Failed to open folder:", error));
    },
    /** A model added by link goes first. */
    addEntry: (entry: ModelCatalogEntry) => {
      if (visit.alive) store.set((s) => ({ entries: [entry, ...s.entries] }));
    },
  };

  return { store, open, actions };
}

export type ModelsSlice = ReturnType<typeof createModelsSlice>;
