import { StorageKeys } from "../storage-keys";
import { readKey, writeKey, type KeyValueStore } from "../storage";

// What the inference settings page sets. The context window and the thread
// count are the engine's to choose until the user sets them (null); they are
// handed to the engine when it is next started. The rest goes with every
// chat request.
export interface ChatSettings {
  contextWindow: number | null;
  temperature: number;
  threads: number | null;
  maxTokens: number;
  systemPrompt: string;
  notifications: boolean;
}

export const DEFAULT_SETTINGS: ChatSettings = {
  contextWindow: null,
  temperature: 0.7,
  threads: null,
  maxTokens: 2048,
  systemPrompt: "",
  notifications: true,
};

export const TEMPERATURE_RANGE = { min: 0, max: 1.5 } as const;
export const MAX_TOKENS_RANGE = { min: 256, max: 8192 } as const;
const CONTEXT_RANGE = { min: 256, max: 1 << 20 } as const;
const THREADS_RANGE = { min: 1, max: 1024 } as const;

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
    maxTokens: within(stored.maxTokens, MAX_TOKENS_RANGE, true) ? stored.maxTokens : d.maxTokens,
    systemPrompt: typeof stored.systemPrompt === "string" ? stored.systemPrompt : d.systemPrompt,
    notifications: typeof stored.notifications === "boolean" ? stored.notifications : d.notifications,
  };
}

export function writeSettings(settings: ChatSettings, store: KeyValueStore | null): boolean {
  return writeKey(StorageKeys.chatSettings, JSON.stringify(settings), store).ok;
}

// What the engine is started with: only what the user set.
export interface StartArgs {
  ctx_size?: number;
  threads?: number;
}

export function startArgs(s: Pick<ChatSettings, "contextWindow" | "threads">): StartArgs {
  const args: StartArgs = {};
  if (s.contextWindow !== null) args.ctx_size = s.contextWindow;
  if (s.threads !== null) args.threads = s.threads;
  return args;
}
