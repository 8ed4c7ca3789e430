import { describe, expect, it } from "vitest";
import { EASE_MS, createEndFollower } from "./follow-end";

// A scrolling element as the engine keeps it: scrollTop is clamped to what
// the content allows and, like WebKit's, rounded to whole pixels.
function scroller(contentHeight: number, viewHeight = 500) {
  let top = 0;
  const el = {
    scrollHeight: contentHeight,
    clientHeight: viewHeight,
    get scrollTop() {
      return top;
    },
    set scrollTop(value: number) {
      top = Math.round(Math.min(Math.max(0, value), Math.max(0, el.scrollHeight - el.clientHeight)));
    },
  };
  return el;
}

// An element that stays where it is whatever is written to scrollTop.
const stuck = (contentHeight: number) => ({
  scrollHeight: contentHeight,
  clientHeight: 500,
  get scrollTop() {
    return 0;
  },
  set scrollTop(_: number) {},
});

// Frames run by hand, each `ms` after the one before.
function manualFrames() {
  const queue = new Map<number, (time: number) => void>();
  let id = 0;
  let time = performance.now();
  return {
    request: (fn: (time: number) => void) => (queue.set(++id, fn), id),
    cancel: (n: number) => void queue.delete(n),
    pending: () => queue.size,
    run(ms: number) {
      time += ms;
      const due = [...queue.values()];
      queue.clear();
      for (const fn of due) fn(time);
    },
  };
}

describe("following the end of a growing list", () => {
  it("glides to the end over a few frames, closer at each, and then asks for no more", () => {
    const el = scroller(10_500);
    const frames = manualFrames();
    const follower = createEndFollower(el as unknown as HTMLElement, frames);
    follower.follow();
    const tops = [el.scrollTop];
    while (frames.pending() > 0 && tops.length < 100) {
      frames.run(16);
      tops.push(el.scrollTop);
    }
    expect(el.scrollTop).toBe(10_000);
    expect(tops[0]).toBeGreaterThan(0);
    expect(tops[0]).toBeLessThan(10_000);
    for (let i = 1; i < tops.length; i++) expect(tops[i]).toBeGreaterThanOrEqual(tops[i - 1]!);
    // Smooth, not a jump, yet done within a few tenths of a second.
    expect(tops.length).toBeGreaterThan(3);
    expect(tops.length * 16).toBeLessThan(EASE_MS * 12);
  });

  it("keeps one glide while the content grows and aims it at the new end", () => {
    const el = scroller(2_000);
    const frames = manualFrames();
    const follower = createEndFollower(el as unknown as HTMLElement, frames);
    follower.follow();
    for (let i = 0; i < 5; i++) {
      el.scrollHeight += 20;
      follower.follow();
      expect(frames.pending()).toBe(1);
      frames.run(16);
    }
    while (frames.pending() > 0) frames.run(16);
    expect(el.scrollTop).toBe(el.scrollHeight - el.clientHeight);
  });

  it("covers the same share of the way whatever the frame rate", () => {
    const at = (ms: number) => {
      const el = scroller(10_500);
      const frames = manualFrames();
      createEndFollower(el as unknown as HTMLElement, frames).follow();
      const start = el.scrollTop;
      for (let t = 0; t < 200; t += ms) frames.run(ms);
      return (el.scrollTop - start) / (10_000 - start);
    };
    expect(Math.abs(at(16) - at(50))).toBeLessThan(0.05);
  });

  it.each([
    { name: "content that fits", el: scroller(300) },
    { name: "an element that does not move", el: stuck(10_000) },
  ])("asks for no frames with $name", ({ el }) => {
    const frames = manualFrames();
    createEndFollower(el as unknown as HTMLElement, frames).follow();
    expect(frames.pending()).toBe(0);
  });

  it("stops when disposed", () => {
    const el = scroller(10_500);
    const frames = manualFrames();
    const follower = createEndFollower(el as unknown as HTMLElement, frames);
    follower.follow();
    follower.dispose();
    expect(frames.pending()).toBe(0);
  });
});
