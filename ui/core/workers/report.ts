// What the host's check of a worker said, read field by field, and what the
// settings and the memory figures make of it.
import type { WorkerCheck } from "../bridge/commands";
import { sizeText } from "../models/size-text";

export type WorkerState = "ready" | "busy" | "unreachable" | "not_a_worker";

const STATES: readonly WorkerState[] = ["ready", "busy", "unreachable", "not_a_worker"];

/** A worker's last check: being asked, the host's report, or why there is none. */
export type WorkerView =
  | { kind: "checking" }
  | { kind: "report"; state: WorkerState; detail: string; freeBytes: number; totalBytes: number }
  | { kind: "failed"; text: string };

const count = (value: unknown): number =>
  typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : 0;

/** The host's answer as a view; an answer this interface cannot read says so. */
export function readCheck(answer: unknown): WorkerView {
  const a = (answer ?? {}) as Partial<Record<keyof WorkerCheck, unknown>>;
  const state = STATES.find((s) => s === a.state);
  if (!state) return { kind: "failed", text: `the host's answer names no known state (${JSON.stringify(a.state)})` };
  return {
    kind: "report",
    state,
    detail: typeof a.detail === "string" ? a.detail : "",
    freeBytes: count(a.free_bytes),
    totalBytes: count(a.total_bytes),
  };
}

/** The line a worker's row shows. */
export function workerLine(view: WorkerView | undefined): string {
  if (!view) return "Not checked yet";
  if (view.kind === "checking") return "Checking...";
  if (view.kind === "failed") return `Could not check: ${view.text}`;
  switch (view.state) {
    case "ready":
      return `Answers, lends ${sizeText(view.freeBytes)}`;
    case "busy":
      return "Busy: lending itself to a running model";
    case "unreachable":
      return "Does not answer";
    case "not_a_worker":
      return view.detail === "" ? "Not a worker" : `Not a worker: ${view.detail}`;
  }
}

/**
 * The memory the listed workers that answered lend, by their last reports;
 * null when none of them answered.
 */
export function pooledBytes(addresses: readonly string[], views: Readonly<Record<string, WorkerView>>): number | null {
  let sum: number | null = null;
  for (const address of addresses) {
    const view = views[address];
    if (view?.kind === "report" && view.state === "ready") sum = (sum ?? 0) + view.freeBytes;
  }
  return sum;
}
