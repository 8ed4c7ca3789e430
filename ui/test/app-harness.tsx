// Shared by the tests that mount the whole app on the real controller, with a
// faked clock that starts at the same moment every time.
import { afterEach, beforeEach, vi } from "vitest";
import { act, cleanup, render } from "@testing-library/preact";
import { App } from "../app/app";
import { createController } from "../core/controller/controller";
import { drive, FAKED_TIMERS, fakeEngine, MemoryChatDb, MemoryStorage } from "../core/controller/test-fakes";
import { pickerCatalog } from "../core/models/catalog";

/** Fakes the clock before each test and unmounts after it; call at a test file's top level. */
export function useAppClock(): void {
  beforeEach(() => {
    vi.useFakeTimers({ now: 1_750_000_000_000, ...FAKED_TIMERS });
  });
  afterEach(() => {
    mounted?.stop();
    mounted = undefined;
    cleanup();
    vi.useRealTimers();
  });
}

let mounted: ReturnType<typeof createController> | undefined;

/**
 * Lets timers, promises, database requests and the next animation frame run.
 * act() draws only when it ends: a change made during one settle is on
 * screen, with its own timers started, from the next one on.
 */
export const settle = (ms = 20) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
    if (mounted) await drive(mounted.settled());
  });

/**
 * Starts a controller on the given stored entries (and chat database, when
 * one is given) and draws the app on it.
 */
export async function mountApp(entries: Record<string, string> = {}, online = false, db = new MemoryChatDb()) {
  const storage = new MemoryStorage(entries);
  const engine = fakeEngine();
  engine.online = online;
  const controller = createController({ engine, storage, indexedDB: db.factory });
  mounted = controller;
  controller.start();
  const view = render(<App controller={controller} models={pickerCatalog} />);
  await settle();
  return { storage, db, engine, controller, view };
}
