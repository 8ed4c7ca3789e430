// The models page's list handling, kept free of the view so each rule can be
// checked on plain data.
import { DEFAULT_MODEL } from "../core/chat-defaults";
import { modelsPageCatalog, type ModelCatalogEntry, type ModelCategory } from "./model-catalog";

export type CategoryFilter = "all" | ModelCategory;

/** The part of a host listing row that the page reads. */
export interface HostModelRecord {
  id?: unknown;
  filename?: unknown;
  installed?: unknown;
  size?: unknown;
}

// Each entry takes what the first host row matching it by id or by file name
// found on disk; the page's own texts stay. Rows matching no entry are left out:
// the page shows only models it can describe.
export function mergeHostListing(entries: readonly ModelCatalogEntry[], records: readonly unknown[]): ModelCatalogEntry[] {
  const rows = records.filter((r): r is HostModelRecord => typeof r === "object" && r !== null);
  return entries.map((entry) => {
    const row = rows.find((r) => r.id === entry.id || r.filename === entry.filename);
    if (!row) return entry;
    const size = typeof row.size === "string" && row.size !== "" ? row.size : entry.size;
    return { ...entry, installed: row.installed === true, size };
  });
}

/** What the page assumes when the host cannot tell: the default model is on disk. */
export function markDefaultInstalled(entries: readonly ModelCatalogEntry[]): ModelCatalogEntry[] {
  return entries.map((entry) => (entry.id === DEFAULT_MODEL ? { ...entry, installed: true, size: "1.6 GB" } : entry));
}

export function filterEntries(
  entries: readonly ModelCatalogEntry[],
  category: CategoryFilter,
  search: string,
): ModelCatalogEntry[] {
  const needle = search.toLowerCase();
  return entries.filter(
    (entry) =>
      (category === "all" || entry.category === category) &&
      (entry.name.toLowerCase().includes(needle) || entry.description.toLowerCase().includes(needle)),
  );
}

/** The file name of a model added by link: the link's last segment, else one made from the name. */
export function customFileName(link: string, typedName: string): string {
  const last = link.slice(link.lastIndexOf("/") + 1);
  if (last !== "") return last;
  return `${typedName.toLowerCase().replace(/\s+/g, "-")}.gguf`;
}

// Only web links are taken: the link is handed to the system's opener, and a
// file: or javascript: address must never get that far.
export function isWebLink(link: string): boolean {
  try {
    const { protocol } = new URL(link);
    return protocol === "https:" || protocol === "http:";
  } catch {
    return false;
  }
}

export interface LinkForm {
  name: string;
  size: string;
  link: string;
}

/** The entry for a model added by direct link, or null when the form names nothing usable. */
export function customEntry(form: LinkForm, now: number): ModelCatalogEntry | null {
  const link = form.link.trim();
  const name = form.name.trim();
  if (link === "" || name === "" || !isWebLink(link)) return null;
  const filename = customFileName(link, form.name);
  return {
    id: `custom-${now}`,
    name,
    size: form.size.trim() || "Custom GGUF",
    parameters: "Custom",
    description: `User-imported model: ${filename}`,
    installed: false,
    filename,
    download_url: link,
    ramReq: "Custom",
    category: "pc-heavy",
  };
}

/** A size as the listing writes it: whole MB below 1000 MiB, else GB with one decimal. */
export function sizeText(bytes: number): string {
  const mebibytes = bytes / 1048576;
  return mebibytes >= 1000 ? `${(mebibytes / 1024).toFixed(1)} GB` : `${Math.round(mebibytes)} MB`;
}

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

/** The catalog ids that a host listing shows on disk. */
export function installedIds(records: readonly unknown[] | null): Set<string> {
  const ids = new Set<string>();
  for (const entry of mergeHostListing(modelsPageCatalog, records ?? [])) if (entry.installed) ids.add(entry.id);
  return ids;
}
