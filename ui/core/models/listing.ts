// How the host's listing of the models folder is read against the catalog.
import { DEFAULT_MODEL, DEFAULT_MODEL_SIZE, modelsPageCatalog, type ModelCatalogEntry } from "./catalog";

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
  return entries.map((entry) => (entry.id === DEFAULT_MODEL ? { ...entry, installed: true, size: DEFAULT_MODEL_SIZE } : entry));
}

/** The catalog ids that a host listing shows on disk. */
export function installedIds(records: readonly unknown[] | null): Set<string> {
  const ids = new Set<string>();
  for (const entry of mergeHostListing(modelsPageCatalog, records ?? [])) if (entry.installed) ids.add(entry.id);
  return ids;
}
