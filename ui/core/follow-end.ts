// How fast the view closes on the end: after EASE_MS about two thirds of the
// distance is covered, after three times that about 95 %, at any frame rate.
export const EASE_MS = 60;

type Frames = {
  request: (fn: (time: number) => void) => number;
  cancel: (id: number) => void;
};

const windowFrames: Frames = {
  request: (fn) => requestAnimationFrame(fn),
  cancel: (id) => cancelAnimationFrame(id),
};

/*
 * Keeps a scrolling element moving smoothly to its end while its content
 * grows. One glide runs at a time, one step per frame, and aims each step at
 * the end as it is in that frame; a change that arrives while it runs only
 * moves the aim. Restarting the engine's own smooth scroll on every change
 * instead kept the view scrolling, and the window repainting, for the whole
 * length of an answer.
 */
export function createEndFollower(el: HTMLElement, frames: Frames = windowFrames) {
  let frame = 0;
  let last = 0;

  const step = (time: number, elapsed: number) => {
    frame = 0;
    last = time;
    const end = el.scrollHeight - el.clientHeight;
    const gap = end - el.scrollTop;
    if (gap < 1) return;
    const before = el.scrollTop;
    const move = gap * (1 - Math.exp(-elapsed / EASE_MS));
    el.scrollTop = gap - move < 1 ? end : before + Math.max(1, move);
    // An element that cannot scroll further (rounding, or nothing to show
    // yet) would otherwise keep asking for frames.
    if (el.scrollTop === before) return;
    frame = frames.request((now) => step(now, Math.max(0, now - last)));
  };

  return {
    // Called after each change: the first step is taken at once, in the frame
    // that draws the change, as if one frame had passed.
    follow() {
      if (frame === 0) step(performance.now(), 1000 / 60);
    },
    dispose() {
      if (frame !== 0) frames.cancel(frame);
      frame = 0;
    },
  };
}
