import { StorageKeys } from "../storage-keys";
import { readKey, writeKey, type KeyValueStore } from "../storage";
import type { StartOptions } from "../engine-client";

// What the inference settings page sets. The context window, the thread
// count, the context's memory, the processor and the GPU layers are handed to
// the engine when it is next started; those that are null are the engine's
// to choose. The rest goes with every chat request.
export interface ChatSettings {
  contextWindow: number | null;
  temperature: number;
  threads: number | null;
  // The context's keys and values in 16-bit floats, or in 8-bit blocks
  // (about half the memory).
  contextMemory: ContextMemory;
  // null: the engine's choice (the GPU with most free memory); "cpu": the
  // processor alone; else a GPU's name as the host lists it.
  device: string | null;
  gpuLayers: number | null;
  maxTokens: number;
  systemPrompt: string;
  notifications: boolean;
}

export type ContextMemory = "full" | "compact";

/** The `device` that keeps the model off every GPU. */
export const PROCESSOR_ONLY = "cpu";

export const DEFAULT_SETTINGS: ChatSettings = {
  contextWindow: null,
  temperature: 0.7,
  threads: null,
  contextMemory: "full",
  device: null,
  gpuLayers: null,
  maxTokens: 2048,
  systemPrompt: "",
  notifications: true,
};

export const TEMPERATURE_RANGE = { min: 0, max: 1.5 } as const;
export const MAX_TOKENS_RANGE = { min: 256, max: 8192 } as const;
const CONTEXT_RANGE = { min: 256, max: 1 << 20 } as const;
const THREADS_RANGE = { min: 1, max: 1024 } as const;
export const GPU_LAYERS_RANGE = { min: 0, max: 999 } as const;
/** Whether the host would take `name` as a device: one printable line of at most 256 bytes, not an option. */
export function isDeviceName(name: string): boolean {
  if (name === "" || name.startsWith("-") || new TextEncoder().encode(name).length > 256) return false;
  for (let i = 0; i < name.length; i++) {
    const code = name.charCodeAt(i);
    if (code < 0x20 || code === 0x7f) return false;
  }
  return true;
}

const within = (v: unknown, r: { min: number; max: number }, whole: boolean): v is number =>
  typeof v === "number" && Number.isFinite(v) && v >= r.min && v <= r.max && (!whole || Number.isInteger(v));

// The stored settings, each value checked on its own and the default taken
// for any that is missing or out of range.
export function readSettings(store: KeyValueStore | null): ChatSettings {
  let stored: Record<string, unknown> = {};
  try {
    const parsed: unknown = JSON.parse(readKey(StorageKeys.chatSettings, store) ?? "{}");
    if (typeof parsed === "object" && parsed !== null && !Array.isArray(parsed)) stored = parsed as Record<string, unknown>;
  } catch {
    // Unreadable: the defaults.
  }
  const d = DEFAULT_SETTINGS;
  return {
    contextWindow: within(stored.contextWindow, CONTEXT_RANGE, true) ? stored.contextWindow : d.contextWindow,
    temperature: within(stored.temperature, TEMPERATURE_RANGE, false) ? stored.temperature : d.temperature,
    threads: within(stored.threads, THREADS_RANGE, true) ? stored.threads : d.threads,
    contextMemory: stored.contextMemory === "compact" ? "compact" : d.contextMemory,
    device: typeof stored.device === "string" && isDeviceName(stored.device) ? stored.device : d.device,
    gpuLayers: within(stored.gpuLayers, GPU_LAYERS_RANGE, true) ? stored.gpuLayers : d.gpuLayers,
    maxTokens: within(stored.maxTokens, MAX_TOKENS_RANGE, true) ? stored.maxTokens : d.maxTokens,
    systemPrompt: typeof stored.systemPrompt === "string" ? stored.systemPrompt : d.systemPrompt,
    notifications: typeof stored.notifications === "boolean" ? stored.notifications : d.notifications,
  };
}

export function writeSettings(settings: ChatSettings, store: KeyValueStore | null): boolean {
  return writeKey(StorageKeys.chatSettings, JSON.stringify(settings), store).ok;
}

// What the engine is started with: only what the user set.
export type StartArgs = StartOptions;

export function startArgs(
  s: Pick<ChatSettings, "contextWindow" | "threads" | "contextMemory" | "device" | "gpuLayers">,
): StartArgs {
  const args: StartArgs = {};
  if (s.contextWindow !== null) args.ctx_size = s.contextWindow;
  if (s.threads !== null) args.threads = s.threads;
  if (s.contextMemory !== "full") args.context_memory = s.contextMemory;
  if (s.device !== null) args.device = s.device;
  if (s.gpuLayers !== null) args.gpu_layers = s.gpuLayers;
  return args;
}

/** Whether the engine runs with other start settings than `wanted`; unknown (null) counts as other. */
export function startDiffers(wanted: StartArgs, startedWith: StartArgs | null): boolean {
  const keys: (keyof StartArgs)[] = ["ctx_size", "threads", "context_memory", "device", "gpu_layers"];
  return keys.some((key) => wanted[key] !== startedWith?.[key]);
}
