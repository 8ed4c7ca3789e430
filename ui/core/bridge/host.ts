// The host injects this global into every document it serves. In a plain
// browser it is absent, and no host call is ever made.
export interface HostInternals {
  invoke(cmd: string, args?: Record<string, unknown>, options?: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    __ORVANE_INTERNALS__?: HostInternals;
  }
}

export function inHost(): boolean {
  return typeof window !== "undefined" && window.__ORVANE_INTERNALS__ !== undefined;
}

export class NoHostError extends Error {
  constructor() {
    super("no host");
    this.name = "NoHostError";
  }
}

// Loads the bridge module on demand, only inside the host.
export async function callHost<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!inHost()) throw new NoHostError();
  const { invoke } = await import("./invoke");
  return (await invoke(cmd, args)) as T;
}

export async function openExternal(url: string, withProgram?: string): Promise<void> {
  if (!inHost()) throw new NoHostError();
  const { openUrl } = await import("./open-url");
  await openUrl(url, withProgram);
}
