// The interface's model lists, the default model and the engine's port. Every
// fact about a model comes from the catalog file the host reads too, so both
// sides name the same files, links, sizes and texts.
import catalog from "../../../src/models/catalog.json";

export type ModelCategory = "pc-heavy" | "compact" | "light";

export interface ModelCatalogEntry {
  id: string;
  name: string;
  size: string;
  parameters: string;
  description: string;
  installed: boolean;
  filename: string;
  download_url: string;
  ramReq?: string;
  category?: ModelCategory;
}

interface CatalogModel {
  id: string;
  name: string;
  parameters: string;
  size: string;
  ram_req: string;
  // The context's cost: the model's layers, and bytes per token of context
  // with keys and values in 16-bit floats.
  layers?: number;
  context_bytes_per_token?: number;
  category: string;
  account: string;
  repository: string;
  filename: string;
  description: string;
  page_description: string;
  picker_description: string;
}

interface CatalogFile {
  hub: string;
  default_model: string;
  engine_port: number;
  models_page_order: string[];
  models: CatalogModel[];
}

const file: CatalogFile = catalog;

/** The model a chat starts with when nothing else is known. */
export const DEFAULT_MODEL: string = file.default_model;

/** The port the local engine listens on. */
export const ENGINE_PORT: number = file.engine_port;

/** The model hub that the catalog's download links point at. */
export const modelHubAddress: string = file.hub;

const categories: readonly ModelCategory[] = ["pc-heavy", "compact", "light"];

function categoryOf(model: CatalogModel): ModelCategory {
  const category = categories.find((c) => c === model.category);
  if (!category) throw new Error(`the catalog gives ${model.id} an unknown category ${model.category}`);
  return category;
}

function modelById(id: string): CatalogModel {
  const model = file.models.find((m) => m.id === id);
  if (!model) throw new Error(`the catalog has no model ${id}`);
  return model;
}

export function hubDownloadUrl(id: string, filename: string): string {
  const model = modelById(id);
  return `${file.hub.replace(/\/+$/, "")}/${model.account}/${model.repository}/resolve/main/${filename}`;
}

// The default model counts as present whatever the host reports, so that a
// picker always offers something to chat with.
export function isModelAvailable(entry: Pick<ModelCatalogEntry, "id" | "installed">): boolean {
  return entry.installed || entry.id === DEFAULT_MODEL;
}

/** What a catalog model's context costs, or null for a model the catalog does not describe so. */
export function modelShape(id: string): { layers: number; contextBytesPerToken: number } | null {
  const model = file.models.find((m) => m.id === id);
  if (!model?.layers || !model.context_bytes_per_token) return null;
  return { layers: model.layers, contextBytesPerToken: model.context_bytes_per_token };
}

/** The size the catalog gives the default model, shown when the host cannot tell. */
export const DEFAULT_MODEL_SIZE: string = modelById(DEFAULT_MODEL).size;

function common(model: CatalogModel, description: string) {
  return {
    id: model.id,
    name: model.name,
    size: model.size,
    parameters: model.parameters,
    description,
    installed: model.id === DEFAULT_MODEL,
    filename: model.filename,
    download_url: hubDownloadUrl(model.id, model.filename),
  };
}

// Both lists are shared by every screen; a screen that changes entries
// (the models page) copies them first. The page has its own order; the
// pickers take the catalog's.
export const modelsPageCatalog: readonly Readonly<ModelCatalogEntry>[] = Object.freeze(
  file.models_page_order.map((id) => {
    const model = modelById(id);
    return Object.freeze({ ...common(model, model.page_description), ramReq: model.ram_req, category: categoryOf(model) });
  }),
);

export const pickerCatalog: readonly Readonly<ModelCatalogEntry>[] = Object.freeze(
  file.models.map((model) => Object.freeze(common(model, model.picker_description))),
);
