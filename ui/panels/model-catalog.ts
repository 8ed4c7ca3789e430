// The interface's own model lists. The download links are built from the
// same sources file as the host's catalog, so both always point at the same
// publisher account and repository.
import sources from "../../src/commands/ai/model_sources.json";
import { DEFAULT_MODEL } from "../core/chat-defaults";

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

// The default model counts as present whatever the host reports, so that a
// picker always offers something to chat with.
export function isModelAvailable(entry: Pick<ModelCatalogEntry, "id" | "installed">): boolean {
  return entry.installed || entry.id === DEFAULT_MODEL;
}

interface ModelSources {
  hub: string;
  models: { id: string; account: string; repository: string; filename: string }[];
}

export function hubDownloadUrl(id: string, filename: string): string {
  const { hub, models } = sources as ModelSources;
  const source = models.find((m) => m.id === id);
  if (!source) throw new Error(`model_sources.json has no entry for ${id}`);
  return `${hub.replace(/\/+$/, "")}/${source.account}/${source.repository}/resolve/main/${filename}`;
}

interface Row {
  id: string;
  name: string;
  size: string;
  parameters: string;
  ramReq: string;
  category: ModelCategory;
  filename: string;
  pageDescription: string;
  pickerDescription: string;
}

// In the models page's order.
const rows: Row[] = [
  {
    id: "llama-3.1-8b",
    name: "Llama 3.1 8B Instruct",
    size: "4.9 GB",
    parameters: "8.0B",
    ramReq: "~6-8 GB RAM",
    category: "pc-heavy",
    filename: "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf",
    pageDescription:
      "Meta flagship open-weight LLM. Superior general reasoning, coding, and comprehension for PCs with >=8GB RAM.",
    pickerDescription: "Meta flagship open LLM for PCs with >=8GB RAM",
  },
  {
    id: "deepseek-r1-8b",
    name: "DeepSeek R1 Distill Llama 8B",
    size: "4.9 GB",
    parameters: "8.0B",
    ramReq: "~6-8 GB RAM",
    category: "pc-heavy",
    filename: "DeepSeek-R1-Distill-Llama-8B-Q4_K_M.gguf",
    pageDescription:
      "DeepSeek distilled reasoning model with step-by-step chain-of-thought mathematical reasoning, competitive with OpenAI o1.",
    pickerDescription: "DeepSeek deep thinking model with chain-of-thought math & code reasoning",
  },
  {
    id: "qwen-2.5-7b",
    name: "Qwen 2.5 7B Instruct",
    size: "4.7 GB",
    parameters: "7.6B",
    ramReq: "~6-8 GB RAM",
    category: "pc-heavy",
    filename: "qwen2.5-7b-instruct-q4_k_m.gguf",
    pageDescription:
      "Alibaba premier model with industry-leading code generation, multi-language support, and technical instruction following.",
    pickerDescription: "Alibaba premier model with industry-leading code and multilingual adherence",
  },
  {
    id: "mistral-7b",
    name: "Mistral 7B Instruct v0.3",
    size: "4.4 GB",
    parameters: "7.2B",
    ramReq: "~6 GB RAM",
    category: "pc-heavy",
    filename: "Mistral-7B-Instruct-v0.3-Q4_K_M.gguf",
    pageDescription: "Mistral AI highly optimized, fast and concise reasoning LLM with native function calling and coding speed.",
    pickerDescription: "Mistral AI highly optimized, fast and concise reasoning LLM",
  },
  {
    id: "gemma-2-9b",
    name: "Gemma 2 9B Instruct",
    size: "5.5 GB",
    parameters: "9.2B",
    ramReq: "~8-10 GB RAM",
    category: "pc-heavy",
    filename: "gemma-2-9b-it-Q4_K_M.gguf",
    pageDescription: "Google high-precision reasoning model with state-of-the-art benchmark scores across STEM and language tasks.",
    pickerDescription: "Google high-precision reasoning model with state-of-the-art benchmark scores",
  },
  {
    id: "llama-3.2-3b",
    name: "Llama 3.2 3B Instruct",
    size: "2.0 GB",
    parameters: "3.2B",
    ramReq: "~3 GB RAM",
    category: "compact",
    filename: "Llama-3.2-3B-Instruct-Q4_K_M.gguf",
    pageDescription: "Meta versatile mid-size model, ideal balance of intelligence, speed, and low memory footprint.",
    pickerDescription: "Meta versatile mid-size model, great balance of intelligence and low memory footprint",
  },
  {
    id: "gemma-2b",
    name: "Gemma 2 2B Instruct",
    size: "1.6 GB",
    parameters: "2.6B",
    ramReq: "~2.5 GB RAM",
    category: "compact",
    filename: "gemma-2-2b-it-Q4_K_M.gguf",
    pageDescription: "Google high-performance lightweight model for general reasoning and code generation. Active on disk.",
    pickerDescription: "Google high-performance lightweight model for general reasoning and code",
  },
  {
    id: "phi-3.5-mini",
    name: "Phi 3.5 Mini Instruct",
    size: "2.2 GB",
    parameters: "3.8B",
    ramReq: "~3.5 GB RAM",
    category: "compact",
    filename: "Phi-3.5-mini-instruct-Q4_K_M.gguf",
    pageDescription: "Microsoft state-of-the-art compact reasoning model with extensive 128k context reasoning.",
    pickerDescription: "Microsoft state-of-the-art compact reasoning model with 128k context",
  },
  {
    id: "deepseek-r1-1.5b",
    name: "DeepSeek R1 Distill Qwen 1.5B",
    size: "1.1 GB",
    parameters: "1.7B",
    ramReq: "~2 GB RAM",
    category: "compact",
    filename: "DeepSeek-R1-Distill-Qwen-1.5B-Q4_K_M.gguf",
    pageDescription: "DeepSeek compact distilled model with chain-of-thought mathematical and logic reasoning.",
    pickerDescription: "DeepSeek distilled model with chain-of-thought logic reasoning",
  },
  {
    id: "llama-3.2-1b",
    name: "Llama 3.2 1B Instruct",
    size: "780 MB",
    parameters: "1.2B",
    ramReq: "~1.5 GB RAM",
    category: "compact",
    filename: "Llama-3.2-1B-Instruct-Q4_K_M.gguf",
    pageDescription: "Meta ultra-fast compact LLM, exceptional responsiveness on CPU laptops.",
    pickerDescription: "Meta ultra-fast compact LLM, exceptional responsiveness on CPU laptops",
  },
  {
    id: "qwen-2.5-0.5b",
    name: "Qwen 2.5 0.5B Instruct",
    size: "390 MB",
    parameters: "0.5B",
    ramReq: "~800 MB RAM",
    category: "light",
    filename: "qwen2.5-0.5b-instruct-q4_k_m.gguf",
    pageDescription: "Alibaba micro-model optimized for ultra-low RAM (<1 GB RAM total footprint).",
    pickerDescription: "Alibaba micro-model optimized for sub-1GB RAM laptops",
  },
  {
    id: "quova-300m",
    name: "Belvora Quova 300M",
    size: "180 MB",
    parameters: "297M",
    ramReq: "~500 MB RAM",
    category: "light",
    filename: "quova-300m-Q4_K_M.gguf",
    pageDescription: "Belvora sovereign micro-model for instant queries and minimal memory systems.",
    pickerDescription: "Belvora sovereign micro-model for instant queries and minimal memory systems",
  },
];

// The pickers list the 1B Llama before the 1.5B DeepSeek.
const pickerOrder = [
  "llama-3.1-8b",
  "deepseek-r1-8b",
  "qwen-2.5-7b",
  "mistral-7b",
  "gemma-2-9b",
  "llama-3.2-3b",
  "gemma-2b",
  "phi-3.5-mini",
  "llama-3.2-1b",
  "deepseek-r1-1.5b",
  "qwen-2.5-0.5b",
  "quova-300m",
];

function common(row: Row, description: string) {
  return {
    id: row.id,
    name: row.name,
    size: row.size,
    parameters: row.parameters,
    description,
    installed: row.id === DEFAULT_MODEL,
    filename: row.filename,
    download_url: hubDownloadUrl(row.id, row.filename),
  };
}

// Both lists are shared by every screen; a screen that changes entries
// (the models page) copies them first.
export const modelsPageCatalog: readonly Readonly<ModelCatalogEntry>[] = Object.freeze(
  rows.map((row) => Object.freeze({ ...common(row, row.pageDescription), ramReq: row.ramReq, category: row.category })),
);

export const pickerCatalog: readonly Readonly<ModelCatalogEntry>[] = Object.freeze(
  pickerOrder.map((id) => {
    const row = rows.find((r) => r.id === id);
    if (!row) throw new Error(`picker model ${id} is not in the catalog`);
    return Object.freeze(common(row, row.pickerDescription));
  }),
);
