import type { RefObject } from "preact";
import { useEffect, useLayoutEffect, useReducer, useRef } from "preact/hooks";

// A chat that opens with a long history is drawn from its end: the first
// frame holds only its last messages, as many as fill the view, and the older
// ones are added above them afterwards, a batch per task, so that the window
// shows the end of the chat at once and stays responsive while the rest is
// drawn. Answers with math and code make each message costly to draw, in time
// and in memory, so older batches are drawn only ahead of the reader: while
// less than DRAWN_AHEAD view heights of drawn messages lie above the view.
// A chat of a thousand messages that is opened and never scrolled costs what
// its last screens cost.
export const FIRST_DRAWN = 4;
export const OLDER_BATCH = 8;
export const DRAWN_AHEAD = 1.5;

// The messages a chat's first frame draws at the least.
export function firstDrawn<T>(messages: readonly T[]): readonly T[] {
  return messages.slice(Math.max(0, messages.length - FIRST_DRAWN));
}

export interface TailFirstOptions {
  // Runs before the messages from `from` up to `to` are drawn, for what
  // drawing them needs (their renderers); the batch waits for it.
  prepare?: (from: number, to: number) => Promise<unknown> | void;
  // Runs `fn` once the frame being drawn has been shown.
  afterFrame?: (fn: () => void) => () => void;
}

const windowAfterFrame = (fn: () => void) => {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => (timer = setTimeout(fn, 0)));
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
};

/*
 * Which of `count` messages to draw: from the returned index to the end.
 * `chat` tells one chat from another (its first message's key); opening
 * another chat starts again from its end and shows that end at once. While
 * older batches come in, the view keeps its distance from the end of the
 * list, so what is on screen does not move. Scrolling up towards the first
 * drawn message draws the next older batch.
 */
export function useTailFirst(
  count: number,
  chat: string | undefined,
  list: RefObject<HTMLElement>,
  { prepare, afterFrame = windowAfterFrame }: TailFirstOptions = {},
): number {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const shown = useRef<{ chat: string | undefined; from: number; opened: boolean }>();
  // Decided while drawing, so that the first frame of a chat never holds
  // more than its end.
  if (!shown.current || shown.current.chat !== chat) {
    shown.current = { chat, from: Math.max(0, count - FIRST_DRAWN), opened: true };
  }
  const state = shown.current;
  // The distance from the end of the list to the bottom of the view, taken
  // just before an older batch is drawn, and restored just after.
  const fromEnd = useRef<number | null>(null);

  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    const content = el.firstElementChild as HTMLElement | null;
    if (state.from > 0 && content && content.offsetHeight < el.clientHeight) {
      // The end drawn so far leaves room in the view: draw more before
      // this frame is shown, and come back here.
      state.from = Math.max(0, state.from - OLDER_BATCH);
      redraw(0);
      return;
    }
    if (state.opened) {
      state.opened = false;
      el.scrollTop = el.scrollHeight;
    } else if (fromEnd.current !== null) {
      el.scrollTop = el.scrollHeight - fromEnd.current;
    }
    fromEnd.current = null;
  });

  useEffect(() => {
    if (state.from === 0) return;
    const el = list.current;
    let cancelled = false;
    let waiting = false;
    let cancelFrame = () => {};
    const drawOlder = async () => {
      if (cancelled || shown.current !== state || state.from === 0) return;
      const from = Math.max(0, state.from - OLDER_BATCH);
      try {
        await prepare?.(from, state.from);
      } catch {
        // Drawn without it: what needs a renderer shows its fallback.
      }
      if (cancelled || shown.current !== state) return;
      fromEnd.current = el ? el.scrollHeight - el.scrollTop : null;
      state.from = from;
      redraw(0);
    };
    // At the top of a view with no height, there is nothing to judge by:
    // the older messages are drawn.
    const wanted = () => !el || el.scrollTop <= el.clientHeight * DRAWN_AHEAD;
    const check = () => {
      if (waiting || cancelled || !wanted()) return;
      waiting = true;
      cancelFrame = afterFrame(() => void drawOlder());
    };
    check();
    el?.addEventListener("scroll", check, { passive: true });
    return () => {
      cancelled = true;
      cancelFrame();
      el?.removeEventListener("scroll", check);
    };
  }, [state, state.from]);

  return state.from;
}
