import { checkWorker, getWorkers, setWorkers } from "../bridge/commands";
import { errorText, inHost } from "../bridge/host";
import { addressProblem } from "../workers/address";
import { readCheck, type WorkerView } from "../workers/report";
import { Store } from "./store";

/** One entry of the list, as the file holds it: members this interface does not know are kept. */
export type WorkerEntry = Record<string, unknown> & { address: string };

export interface WorkersState {
  // False in a plain browser: there is no list to show.
  available: boolean;
  // The list has been read at least once.
  loaded: boolean;
  entries: WorkerEntry[];
  // The host's text for a file that cannot be read; nothing is written over it.
  fileError: string | null;
  // Why the last add or remove did not happen.
  refusal: string | null;
  // A list read or write is under way.
  busy: boolean;
  // A round of checks is under way.
  checking: boolean;
  // Each listed worker's last check, by address.
  views: Record<string, WorkerView>;
}

function startingState(): WorkersState {
  return {
    available: inHost(),
    loaded: false,
    entries: [],
    fileError: null,
    refusal: null,
    busy: false,
    checking: false,
    views: {},
  };
}

const addressOf = (entry: WorkerEntry) => entry.address;

const isEntry = (e: unknown): e is WorkerEntry =>
  typeof e === "object" && e !== null && !Array.isArray(e) && typeof (e as { address?: unknown }).address === "string";

// The host checks the file; an answer that is still no list of entries is
// taken as a file that cannot be read, so that no write can drop an entry.
function readList(answer: unknown): WorkerEntry[] {
  if (!Array.isArray(answer) || !answer.every(isEntry)) throw new Error("the host's answer is not a list of workers");
  return answer;
}

// Lets the page draw what changed before the next host call, which holds the
// window until it returns.
function drawn(): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, 100);
    if (typeof requestAnimationFrame === "function") {
      requestAnimationFrame(() => {
        clearTimeout(timer);
        setTimeout(resolve, 0);
      });
    }
  });
}

// The other computers that lend the engine their memory: the list in the
// host's workers.json and each one's last check. The list is the user's data:
// a change reads the file again, changes that one entry and writes the list
// back whole, every other entry as the file had it. Checks ask one worker at a
// time, and only when asked: each holds the window for a moment.
export function createWorkersSlice(deps: { drawn?: () => Promise<void> } = {}) {
  const store = new Store<WorkersState>(startingState());
  const waitDrawn = deps.drawn ?? drawn;
  // The round of checks under way, and whether whoever asked for it still wants it.
  let round: { wanted: boolean; done: Promise<void> } | null = null;
  // List reads and writes under way: a round's read and a change may overlap.
  let pending = 0;
  const begin = () => store.set({ busy: ++pending > 0 });
  const end = () => store.set({ busy: --pending > 0 });

  const keepViews = (entries: WorkerEntry[], views: Record<string, WorkerView>) =>
    Object.fromEntries(entries.filter((e) => views[e.address]).map((e) => [e.address, views[e.address]!]));

  const showList = (entries: WorkerEntry[]) =>
    store.set((s) => ({ loaded: true, entries, fileError: null, views: keepViews(entries, s.views) }));

  // Reads the list; resolves with it, or null when the file cannot be read.
  const read = async (): Promise<WorkerEntry[] | null> => {
    try {
      const entries = readList(await getWorkers());
      showList(entries);
      return entries;
    } catch (error) {
      store.set({ loaded: true, entries: [], fileError: errorText(error), views: {} });
      return null;
    }
  };

  // Reads the list again, then checks each worker, one after another.
  const checkAll = (): Promise<void> => {
    if (!inHost()) return Promise.resolve();
    if (round) {
      round.wanted = true;
      return round.done;
    }
    const mine = { wanted: true, done: Promise.resolve() };
    round = mine;
    mine.done = (async () => {
      store.set({ checking: true });
      begin();
      const entries = await read();
      end();
      for (const address of (entries ?? []).map(addressOf)) {
        if (!mine.wanted) break;
        if (!store.get().entries.some((e) => e.address === address)) continue;
        store.set((s) => ({ views: { ...s.views, [address]: { kind: "checking" } } }));
        await waitDrawn();
        let view: WorkerView;
        try {
          view = readCheck(await checkWorker({ address }));
        } catch (error) {
          view = { kind: "failed", text: errorText(error) };
        }
        // A worker removed meanwhile keeps no report.
        if (store.get().entries.some((e) => e.address === address)) {
          store.set((s) => ({ views: { ...s.views, [address]: view } }));
        }
      }
      store.set((s) => ({
        checking: false,
        views: Object.fromEntries(Object.entries(s.views).filter(([, v]) => v.kind !== "checking")),
      }));
      round = null;
    })();
    return mine.done;
  };

  // Reads the file, applies `change` to what it holds now and writes the
  // result whole. `apply` answers a refusal's text, or null when there is
  // nothing to write. Resolves with true once written.
  const change = async (apply: (entries: WorkerEntry[]) => WorkerEntry[] | string | null): Promise<boolean> => {
    const s = store.get();
    if (!inHost() || s.busy || !s.loaded || s.fileError !== null) return false;
    store.set({ refusal: null });
    begin();
    try {
      const current = await read();
      if (current === null) return false;
      const next = apply(current);
      if (next === null) return false;
      if (typeof next === "string") {
        store.set({ refusal: next });
        return false;
      }
      try {
        await setWorkers({ workers: next });
      } catch (error) {
        // The host's own reason, as it gave it.
        store.set({ refusal: errorText(error) });
        return false;
      }
      showList(next);
      return true;
    } finally {
      end();
    }
  };

  const inList = (entries: readonly WorkerEntry[], address: string) => entries.some((e) => e.address === address);
  const already = (address: string) => `${address} is in the list already.`;

  const add = (addressText: string, nameText = ""): Promise<boolean> => {
    const address = addressText.trim();
    const name = nameText.trim();
    const problem = address === "" ? "Type the worker's address (host:port)." : addressProblem(address);
    if (problem !== null) {
      store.set({ refusal: problem });
      return Promise.resolve(false);
    }
    if (inList(store.get().entries, address)) {
      store.set({ refusal: already(address) });
      return Promise.resolve(false);
    }
    const entry: WorkerEntry = name === "" ? { address } : { address, name };
    return change((entries) => (inList(entries, address) ? already(address) : [...entries, entry]));
  };

  // The file may have lost the entry meanwhile; then nothing is written.
  const remove = (address: string): Promise<boolean> =>
    change((entries) => (inList(entries, address) ? entries.filter((e) => e.address !== address) : null));

  // The section is shown: the list is read and each worker checked. The
  // function returned leaves the checks not yet begun undone.
  const open = (): (() => void) => {
    if (store.get().available !== inHost()) store.set({ available: inHost() });
    void checkAll();
    const mine = round;
    return () => {
      if (mine && round === mine) mine.wanted = false;
    };
  };

  return { store, open, actions: { checkAll, add, remove, clearRefusal: () => store.set({ refusal: null }) } };
}

export type WorkersSlice = ReturnType<typeof createWorkersSlice>;
