// The host injects this global into every document it serves. In a plain
// browser it is absent, and no host call is ever made.
export interface HostInternals {
  invoke(cmd: string, args?: Record<string, unknown>, options?: unknown): Promise<unknown>;
  // Puts off the host's "document ready" until `until` settles; only heeded
  // before DOMContentLoaded.
  holdReady?(until: Promise<unknown>): void;
  // Has the host, when the window is asked to close, wait (a short while at
  // most) for `task` to end before the window and its page go.
  whenClosing?(task: () => unknown): void;
}

declare global {
  interface Window {
    __ORVANE_INTERNALS__?: HostInternals;
  }
}

export function inHost(): boolean {
  return typeof window !== "undefined" && window.__ORVANE_INTERNALS__ !== undefined;
}

// For a first frame that waits for something: the host hears the document is
// ready once `until` has settled and a frame has been drawn after it.
export function holdReady(until: Promise<unknown>): void {
  if (inHost()) window.__ORVANE_INTERNALS__!.holdReady?.(until);
}

// What must be done before the window closes: the host waits for it, for a
// short while at most, before it takes the page away.
export function whenClosing(task: () => unknown): void {
  if (inHost()) window.__ORVANE_INTERNALS__!.whenClosing?.(task);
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

/** The text a host command failed with: the host rejects with its own string. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export async function openExternal(url: string, withProgram?: string): Promise<void> {
  if (!inHost()) throw new NoHostError();
  const { openUrl } = await import("./open-url");
  await openUrl(url, withProgram);
}
