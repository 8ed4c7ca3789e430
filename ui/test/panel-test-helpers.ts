// Shared by the panels' component tests: a host that answers from a table,
// a way to let pending promises settle while timers are faked, and the
// set-up and tear-down every panel test needs.
import { afterEach, beforeEach, vi, type MockInstance } from "vitest";
import { cleanup } from "@testing-library/preact";
// Loaded up front so that the bridge's on-demand imports settle at once.
import "../core/bridge/invoke";
import "../core/bridge/open-url";

export type HostAnswer = (args: Record<string, unknown>) => unknown;

/** Installs a fake host; a command without an answer fails as the host does for an unknown name. */
export function fakeHost(answers: Record<string, HostAnswer>) {
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    const answer = answers[cmd];
    if (!answer) throw `unknown command ${cmd}`;
    return answer(args);
  });
  window.__ORVANE_INTERNALS__ = { invoke };
  return invoke;
}

export function removeHost(): void {
  delete window.__ORVANE_INTERNALS__;
}

/** Host commands made so far, by name. */
export function callsOf(invoke: ReturnType<typeof fakeHost>, cmd: string): unknown[] {
  return invoke.mock.calls.filter(([name]) => name === cmd).map(([, args]) => args);
}

const macrotask = () => new Promise<void>((resolve) => setImmediate(resolve));

/** Lets every pending promise chain run; timers stay where they are. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await macrotask();
}

/** Fakes the timers the panels use, leaving setImmediate real for settle(). */
export function fakeTimers(): void {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
}

export function stubClipboard() {
  const writeText = vi.fn(async (_text: string) => {});
  Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
  return writeText;
}

/**
 * Stubs window.open before each test, so no link leaves the test, and after
 * each one unmounts, removes the fake host, brings real timers back and
 * restores every spy. Call at a test file's top level; the result gives the
 * running test's window.open spy.
 */
export function usePanelTestHooks(): () => MockInstance<typeof window.open> {
  let openSpy: MockInstance<typeof window.open>;
  beforeEach(() => {
    openSpy = vi.spyOn(window, "open").mockReturnValue(null);
  });
  afterEach(() => {
    cleanup();
    removeHost();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });
  return () => openSpy;
}
