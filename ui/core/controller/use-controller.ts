import { useEffect, useState } from "preact/hooks";
import type { AppState } from "./state";
import type { Store } from "./store";

const requestFrame = (fn: () => void) =>
  typeof requestAnimationFrame === "function" ? requestAnimationFrame(fn) : (setTimeout(fn, 16) as unknown as number);
const cancelFrame = (id: number) =>
  typeof cancelAnimationFrame === "function" ? cancelAnimationFrame(id) : clearTimeout(id);

// Binds the controller to Preact. However many changes arrive in between
// (a streamed answer brings many per frame), the view is drawn at most once
// per animation frame, with the state as it is then.
export function useControllerState(store: Store<AppState>): AppState {
  const [, setDrawn] = useState(store.get());
  useEffect(() => {
    let frame = 0;
    const unsubscribe = store.subscribe(() => {
      if (frame) return;
      frame = requestFrame(() => {
        frame = 0;
        setDrawn(store.get());
      });
    });
    setDrawn(store.get());
    return () => {
      unsubscribe();
      if (frame) cancelFrame(frame);
    };
  }, [store]);
  return store.get();
}

// Binds a slice's own store to Preact: the view is drawn again on each change,
// as Preact batches them.
export function useSliceState<S extends object>(store: Store<S>): S {
  const [, redraw] = useState(0);
  const state = store.get();
  useEffect(() => {
    const unsubscribe = store.subscribe(() => redraw((n) => n + 1));
    // A change between the drawing and now.
    if (store.get() !== state) redraw((n) => n + 1);
    return unsubscribe;
  }, [store]);
  return state;
}
