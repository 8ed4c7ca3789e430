// The models page's own list handling (its filters and the form for a model
// added by link), kept free of the view so each rule can be checked on plain data.
import type { ModelCatalogEntry, ModelCategory } from "../../core/models/catalog";

export type CategoryFilter = "all" | ModelCategory;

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

