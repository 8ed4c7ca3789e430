import { afterEach, expect, it, vi } from "vitest";
import { act, cleanup, render } from "@testing-library/preact";
import { Store } from "./store";
import { initialState, type AppState } from "./state";
import { useControllerState } from "./use-controller";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

it("draws at most once per animation frame, with the state as it is then", async () => {
  vi.useFakeTimers();
  const store = new Store<AppState>(initialState("light", "#10b981"));
  const drawn: string[] = [];
  function Probe() {
    drawn.push(useControllerState(store).input);
    return null;
  }
  render(<Probe />);
  await act(async () => {
    await vi.advanceTimersByTimeAsync(20);
  });
  drawn.length = 0;
  await act(async () => {
    // Increments arrive on separate tasks, as stream chunks do.
    for (let i = 1; i <= 10; i++) {
      store.set({ input: "x".repeat(i) });
      await Promise.resolve();
      await new Promise<void>((r) => queueMicrotask(r));
    }
  });
  expect(drawn).toEqual([]);
  await act(async () => {
    await vi.advanceTimersByTimeAsync(20);
  });
  expect(drawn).toEqual(["x".repeat(10)]);
});
