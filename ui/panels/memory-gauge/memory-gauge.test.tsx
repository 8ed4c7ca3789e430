import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, render } from "@testing-library/preact";
import { createMemorySlice } from "../../core/controller/memory-slice";
import { MemoryGauge } from "./memory-gauge";

type Answer = unknown | (() => Promise<unknown>);

// The memory answers in turn (the last one repeated), and the GPUs' likewise.
function fakeHost(answers: Answer[], gpuAnswers: Answer[] = [{ gpus: [] }]) {
  const invoke = vi.fn(async (cmd: string) => {
    const queue = cmd === "get_system_ram" ? answers : cmd === "get_gpus" ? gpuAnswers : null;
    if (!queue) throw new Error(`unexpected ${cmd}`);
    const next = queue.length > 1 ? queue.shift() : queue[0];
    return typeof next === "function" ? (next as () => Promise<unknown>)() : next;
  });
  window.__ORVANE_INTERNALS__ = { invoke };
  return invoke;
}

const polls = (invoke: ReturnType<typeof fakeHost>) => invoke.mock.calls.filter(([cmd]) => cmd === "get_system_ram").length;

const gib = 1024 ** 3;
function gpu(name: string, usedGiB: number, totalGiB: number) {
  return { name, total_bytes: totalGiB * gib, free_bytes: (totalGiB - usedGiB) * gib };
}

function ram(used_ram_gb: number, total_ram_gb: number, ram_percentage: number) {
  return { used_ram_mb: 1, total_ram_mb: 2, used_ram_gb, total_ram_gb, ram_percentage, cpu_count: 4 };
}

// Lets the bridge's dynamic import and the answer's promise settle.
const settle = () => vi.advanceTimersByTimeAsync(0);

function shown(container: Element) {
  const gauge = container.querySelector(".memory-gauge") as HTMLElement;
  return {
    figures: gauge.querySelector(".memory-gauge-value")?.textContent,
    managed: gauge.querySelector(".memory-gauge-tag")?.textContent ?? null,
  };
}

// The bridge loads its call module on first use; loading it here keeps that
// real file read out of the fake-timed tests.
beforeAll(async () => {
  await import("../../core/bridge/invoke");
});

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__ORVANE_INTERNALS__;
});

describe("memory gauge", () => {
  it("shows the starting figures and makes no call outside the host", async () => {
    const { container } = render(<MemoryGauge memory={createMemorySlice()} />);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(shown(container)).toEqual({ figures: "3.2 / 8 GB", managed: null });
    expect(container.querySelector(".memory-gauge")?.getAttribute("title")).toBe(
      "Hardware Adaptive RAM Guard - Real-time memory allocation",
    );
  });

  it.each([
    { used: 7.25, total: 31.96, pct: 85.4, figures: "7.3 / 32 GB", managed: null },
    { used: 13.7, total: 16.0, pct: 85.5, figures: "13.7 / 16 GB", managed: "managed" },
    { used: 6.8, total: 8, pct: 85, figures: "6.8 / 8 GB", managed: null },
    { used: 0.15, total: 15.8466796875, pct: 85.49, figures: "0.1 / 15.8 GB", managed: null },
    { used: 9.8466796875, total: 15.8466796875, pct: 99.5, figures: "9.8 / 15.8 GB", managed: "managed" },
  ])("shows $used / $total GB at $pct % as $figures", async ({ used, total, pct, figures, managed }) => {
    fakeHost([ram(used, total, pct)]);
    const { container } = render(<MemoryGauge memory={createMemorySlice()} />);
    await settle();
    expect(shown(container)).toEqual({ figures, managed });
  });

  it("polls at once and every four seconds, each answer replacing the figures", async () => {
    const invoke = fakeHost([ram(1, 16, 10), ram(2, 16, 20), ram(3, 16, 30)]);
    const { container } = render(<MemoryGauge memory={createMemorySlice()} />);
    await settle();
    expect(polls(invoke)).toBe(1);
    expect(shown(container).figures).toBe("1 / 16 GB");
    await vi.advanceTimersByTimeAsync(3999);
    expect(polls(invoke)).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(shown(container).figures).toBe("2 / 16 GB");
    await vi.advanceTimersByTimeAsync(4000);
    expect(shown(container).figures).toBe("3 / 16 GB");
  });

  it.each([
    ["a failed call", () => Promise.reject(new Error("bridge down"))],
    ["an empty answer", null],
    ["a missing percentage", { used_ram_mb: 1, total_ram_mb: 2, used_ram_gb: 1, total_ram_gb: 2 }],
    ["a figure given as text", { ...ram(1, 2, 50), used_ram_gb: "1" }],
  ])("keeps the previous figures after %s and goes on polling", async (_, bad) => {
    const invoke = fakeHost([ram(12.04, 16, 90), bad, ram(5, 16, 31)]);
    const { container } = render(<MemoryGauge memory={createMemorySlice()} />);
    await settle();
    await vi.advanceTimersByTimeAsync(4000);
    expect(shown(container)).toEqual({ figures: "12 / 16 GB", managed: "managed" });
    await vi.advanceTimersByTimeAsync(4000);
    expect(polls(invoke)).toBe(3);
    expect(shown(container)).toEqual({ figures: "5 / 16 GB", managed: null });
  });

  it("shows what the other computers lend, marked pooled, only while some worker answered", async () => {
    fakeHost([ram(7.25, 31.96, 22)]);
    const memory = createMemorySlice();
    const { container } = render(<MemoryGauge memory={memory} />);
    await settle();
    const pooled = () => container.querySelector(".memory-gauge-pooled")?.textContent ?? null;
    expect(pooled()).toBeNull();
    memory.lend(23.5 * 1024 ** 3);
    await settle();
    expect(shown(container).figures).toBe("7.3 / 32 GB");
    expect(pooled()).toBe("+23.5 GB pooled");
    memory.lend(null);
    await settle();
    expect(pooled()).toBeNull();
  });

  it("shows each GPU's memory beside the computer's, follows it, and shows none the host cannot read", async () => {
    const bad = { gpus: [{ name: "odd", total_bytes: "8" }, null, { name: "empty", total_bytes: 0, free_bytes: 0 }] };
    const invoke = fakeHost(
      [ram(7.25, 31.96, 22)],
      [
        { gpus: [gpu("Radeon RX 7600", 1.25, 8)] },
        { gpus: [gpu("Radeon RX 7600", 5.5, 8), gpu("Arc A380", 0, 6)] },
        // A host without the command keeps what was shown.
        () => Promise.reject(new Error("Command get_gpus not found")),
        bad,
      ],
    );
    const { container } = render(<MemoryGauge memory={createMemorySlice()} />);
    const gpus = () =>
      [...container.querySelectorAll(".memory-gauge-gpu")].map((g) => [
        g.getAttribute("title"),
        g.querySelector(".memory-gauge-value")?.textContent,
      ]);
    await settle();
    expect(gpus()).toEqual([["Radeon RX 7600", "1.3 / 8 GB"]]);
    expect(shown(container).figures).toBe("7.3 / 32 GB");
    await vi.advanceTimersByTimeAsync(4000);
    expect(gpus()).toEqual([
      ["Radeon RX 7600", "5.5 / 8 GB"],
      ["Arc A380", "0 / 6 GB"],
    ]);
    await vi.advanceTimersByTimeAsync(4000);
    expect(gpus()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(4000);
    expect(gpus()).toEqual([]);
    expect(invoke.mock.calls.filter(([cmd]) => cmd === "get_gpus")).toHaveLength(4);
  });

  it("stops polling and ignores a late answer once removed", async () => {
    let answer!: (value: unknown) => void;
    const invoke = fakeHost([() => new Promise((resolve) => (answer = resolve))]);
    const { container, unmount } = render(<MemoryGauge memory={createMemorySlice()} />);
    await settle();
    const gauge = container.querySelector(".memory-gauge-value") as HTMLElement;
    unmount();
    answer(ram(1, 2, 50));
    await vi.advanceTimersByTimeAsync(20_000);
    expect(polls(invoke)).toBe(1);
    expect(gauge.textContent).toBe("3.2 / 8 GB");
  });
});
