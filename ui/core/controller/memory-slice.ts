import { getGpus, getSystemRam, type Gpu } from "../bridge/commands";
import { inHost } from "../bridge/host";
import { Store } from "./store";

export interface RamSnapshot {
  used_ram_gb: number;
  total_ram_gb: number;
  ram_percentage: number;
  used_ram_mb: number;
  total_ram_mb: number;
}

// Shown until the host's first answer, and for good in a plain browser.
export const STARTING_SNAPSHOT: RamSnapshot = {
  used_ram_gb: 3.2,
  total_ram_gb: 8,
  ram_percentage: 40,
  used_ram_mb: 3276,
  total_ram_mb: 8192,
};

export const POLL_INTERVAL_MS = 4000;

// toFixed picks the nearest value to the exact binary number, ties to the
// larger one, so 7.25 gives 7.3 while 0.15 (really 0.1499...) gives 0.1;
// scaling by ten and rounding would get the latter wrong.
function roundTo(value: number, digits: number): number {
  return Number(value.toFixed(digits));
}

function finite(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

// An answer that lacks any figure leaves the previous snapshot in place.
export function reduceSystemRam(answer: unknown): RamSnapshot | null {
  if (answer === null || typeof answer !== "object") return null;
  const a = answer as Record<string, unknown>;
  const { used_ram_gb, total_ram_gb, ram_percentage, used_ram_mb, total_ram_mb } = a;
  if (!finite(used_ram_gb) || !finite(total_ram_gb) || !finite(ram_percentage)) return null;
  if (!finite(used_ram_mb) || !finite(total_ram_mb)) return null;
  return {
    used_ram_gb: roundTo(used_ram_gb, 1),
    total_ram_gb: roundTo(total_ram_gb, 1),
    ram_percentage: roundTo(ram_percentage, 0),
    used_ram_mb,
    total_ram_mb,
  };
}

// The GPUs in an answer of get_gpus, each entry checked; null for an answer
// that is not a list (an older host, which has no such command, included).
export function reduceGpus(answer: unknown): Gpu[] | null {
  if (answer === null || typeof answer !== "object") return null;
  const list = (answer as { gpus?: unknown }).gpus;
  if (!Array.isArray(list)) return null;
  const gpus: Gpu[] = [];
  for (const entry of list as unknown[]) {
    if (entry === null || typeof entry !== "object") continue;
    const { name, total_bytes, free_bytes } = entry as Record<string, unknown>;
    if (typeof name !== "string" || !finite(total_bytes) || !finite(free_bytes)) continue;
    if (total_bytes <= 0) continue;
    gpus.push({ name, total_bytes, free_bytes: Math.min(Math.max(free_bytes, 0), total_bytes) });
  }
  return gpus;
}

export interface MemoryState {
  snapshot: RamSnapshot;
  // The GPUs and their memory; null until the host has said (or for good
  // from a host that cannot).
  gpus: Gpu[] | null;
  // The snapshot is the host's, not the starting figures.
  measured: boolean;
  // What the other computers that answered their last check lend, in bytes;
  // null when none did.
  pooledBytes: number | null;
}

/** This computer's free memory in bytes, once the host has said. */
export function freeBytes(state: MemoryState): number | null {
  if (!state.measured) return null;
  return Math.max(0, state.snapshot.total_ram_mb - state.snapshot.used_ram_mb) * 1024 * 1024;
}

const sameGpus = (a: Gpu[], b: Gpu[] | null) =>
  b !== null &&
  a.length === b.length &&
  a.every((g, i) => g.name === b[i]?.name && g.total_bytes === b[i]?.total_bytes && g.free_bytes === b[i]?.free_bytes);

// The machine's memory, asked of the host at once and every four seconds
// while something shows it. Each watcher gets its own polls; what the last
// answer said is shared. The memory other computers lend is handed in.
export function createMemorySlice() {
  const store = new Store<MemoryState>({ snapshot: STARTING_SNAPSHOT, gpus: null, measured: false, pooledBytes: null });

  // Starts polling; the function returned stops this watcher's polls, and
  // answers that come after it change nothing.
  const watch = (): (() => void) => {
    if (!inHost()) return () => {};
    let removed = false;
    const poll = () => {
      getSystemRam().then(
        (answer) => {
          if (removed) return;
          const next = reduceSystemRam(answer);
          if (next) store.set({ snapshot: next, measured: true });
        },
        () => {
          // A failed poll keeps the last figures; the next one may succeed.
        },
      );
      getGpus().then(
        (answer) => {
          if (removed) return;
          const gpus = reduceGpus(answer);
          if (gpus && !sameGpus(gpus, store.get().gpus)) store.set({ gpus });
        },
        () => {
          // As above; a host without the command keeps saying nothing.
        },
      );
    };
    poll();
    const timer = setInterval(poll, POLL_INTERVAL_MS);
    return () => {
      removed = true;
      clearInterval(timer);
    };
  };

  const lend = (pooledBytes: number | null) => {
    if (store.get().pooledBytes !== pooledBytes) store.set({ pooledBytes });
  };

  return { store, watch, lend };
}

export type MemorySlice = ReturnType<typeof createMemorySlice>;
