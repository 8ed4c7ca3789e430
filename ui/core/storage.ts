// Local storage can be missing, disabled or full, and each of those throws
// from a different place; every access goes through here and never throws.

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export type WriteResult = { ok: true } | { ok: false; error: unknown };

export function defaultStore(): KeyValueStore | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readKey(key: string, store: KeyValueStore | null = defaultStore()): string | null {
  if (!store) return null;
  try {
    return store.getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string, store: KeyValueStore | null = defaultStore()): WriteResult {
  if (!store) return { ok: false, error: new Error("local storage is not available") };
  try {
    store.setItem(key, value);
    return { ok: true };
  } catch (error) {
    return { ok: false, error };
  }
}
