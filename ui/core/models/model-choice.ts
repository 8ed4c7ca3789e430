import { isModelAvailable, type ModelCatalogEntry } from "./catalog";

type Choice = Pick<ModelCatalogEntry, "id" | "name" | "size" | "installed"> & { description?: string };

// The models a picker offers: those on disk, and the selected one wherever
// its choice came from (an engine may serve a model the catalog lacks). It
// goes first when the catalog does not list it among those on disk.
export function pickerChoices<T extends Choice>(models: readonly T[], selected: string): T[] {
  const available = models.filter(isModelAvailable);
  if (available.some((m) => m.id === selected)) return available;
  const entry = models.find((m) => m.id === selected) ?? ({ id: selected, name: selected, size: "", installed: true, description: "" } as T);
  return [entry, ...available];
}

// The selected model's name, or its id when the catalog does not know it.
export function modelName(models: readonly Choice[], selected: string): string {
  return models.find((m) => m.id === selected)?.name ?? selected;
}
