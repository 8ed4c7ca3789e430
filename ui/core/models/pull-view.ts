// What a pull's card shows, read from the engine's record of the pull.
import { sizeText } from "./size-text";

/**
 * How long a pull without a record is followed by listing the folder. An
 * engine need not keep a record, and a large model on a slow line takes hours.
 */
export const PULL_UNRECORDED_LIMIT_MS = 4 * 3600_000;

export const PULL_STARTED_LINE = "Downloading model via CLI in background...";
export const PULL_LANDED_LINE = "Pulled into the models folder.";

/** What a pull's card shows, from the host's pull_status answer. */
export interface PullView {
  line: string;
  /** 0 to 100 while the size is known, else null. */
  percent: number | null;
  /** The pull is over, one way or the other: stop asking. */
  ended: boolean;
  /** The file has landed: the listing should be read again. */
  landed: boolean;
  /** The engine keeps no record of it (yet): only the folder can tell. */
  unrecorded: boolean;
}

// `record` is the engine's record as the host passes it on (or null when the
// engine wrote none); `waitedMs` is the time since the pull was asked for.
// Only a record says a pull failed.
export function describePull(record: unknown, waitedMs: number): PullView {
  const r = typeof record === "object" && record !== null ? (record as Record<string, unknown>) : null;
  const state = r?.state;
  const view = (line: string, percent: number | null, ended = false, landed = false, unrecorded = false): PullView => ({
    line,
    percent,
    ended,
    landed,
    unrecorded,
  });
  if (state === "done") return view(PULL_LANDED_LINE, 100, true, true);
  if (state === "failed") {
    const error = typeof r?.error === "string" && r.error !== "" ? r.error : "the pull failed";
    return view(`Error: ${error}`, null, true);
  }
  if (state === "running") {
    const received = typeof r?.received === "number" ? r.received : 0;
    const total = typeof r?.total === "number" && r.total > 0 ? r.total : null;
    if (total === null) return view(`Downloading model via CLI: ${sizeText(received)}`, null);
    const percent = Math.min(100, Math.floor((received * 100) / total));
    return view(`Downloading model via CLI: ${percent}% (${sizeText(received)} of ${sizeText(total)})`, percent);
  }
  if (waitedMs >= PULL_UNRECORDED_LIMIT_MS) {
    return view("The engine gave no word of this download; refresh the list to see whether it landed.", null, true);
  }
  return view(PULL_STARTED_LINE, null, false, false, true);
}
