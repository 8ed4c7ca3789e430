import { describe, expect, it } from "vitest";
import { createWorkersSlice } from "./workers-slice";
import { workerLine } from "../workers/report";
import { callsOf, fakeHost, settle, usePanelTestHooks } from "../../test/panel-test-helpers";

const GiB = 1024 ** 3;
usePanelTestHooks();

type Check = { state: string; free_bytes?: number; detail?: string };

// A host with a workers file (its entries, or the reason it cannot be read)
// and workers that answer a check when the test says so.
function hostWith(file: unknown[] | string, checks: Record<string, Check> = {}) {
  const host = {
    file,
    // Checks under way, oldest first, and the most under way at once.
    pending: [] as { address: string; answer: () => void }[],
    mostAtOnce: 0,
    refuseWrite: null as string | null,
  };
  const invoke = fakeHost({
    get_workers: () => {
      if (typeof host.file === "string") throw host.file;
      return structuredClone(host.file);
    },
    set_workers: ({ workers }) => {
      if (host.refuseWrite !== null) throw host.refuseWrite;
      host.file = structuredClone(workers as unknown[]);
      return null;
    },
    check_worker: ({ address }) =>
      new Promise((resolve) => {
        const a = address as string;
        host.pending.push({
          address: a,
          answer: () => resolve({ address: a, devices: 1, version: "6.0.0", detail: "", free_bytes: 0, total_bytes: 0, ...checks[a] }),
        });
        host.mostAtOnce = Math.max(host.mostAtOnce, host.pending.length);
      }),
  });
  // Answers the oldest check under way.
  const answer = async () => {
    await settle();
    host.pending.shift()!.answer();
    await settle();
  };
  return { host, invoke, answer };
}

const noWait = { drawn: async () => {} };
const lines = (slice: ReturnType<typeof createWorkersSlice>) => {
  const s = slice.store.get();
  return s.entries.map((e) => `${e.address}: ${workerLine(s.views[e.address])}`);
};

describe("workers slice", () => {
  it("outside the host shows the fallback and asks nothing", async () => {
    const slice = createWorkersSlice(noWait);
    slice.open();
    expect(await slice.actions.add("studio:50052")).toBe(false);
    expect(slice.store.get()).toMatchObject({ available: false, loaded: false, entries: [] });
  });

  it("on opening reads the list and checks each worker, one at a time, in the list's order", async () => {
    const { host, invoke, answer } = hostWith([{ address: "a:1", name: "Attic" }, { address: "b:2" }, { address: "c:3" }], {
      "a:1": { state: "ready", free_bytes: 23.5 * GiB },
      "b:2": { state: "busy" },
      "c:3": { state: "not_a_worker", detail: "what listens there closed the connection without answering" },
    });
    const slice = createWorkersSlice(noWait);
    slice.open();
    await answer();
    expect(lines(slice)).toEqual(["a:1: Answers, lends 23.5 GB", "b:2: Checking...", "c:3: Not checked yet"]);
    // A second ask while the round runs starts none of its own.
    void slice.actions.checkAll();
    await answer();
    await answer();
    expect(lines(slice)).toEqual([
      "a:1: Answers, lends 23.5 GB",
      "b:2: Busy: lending itself to a running model",
      "c:3: Not a worker: what listens there closed the connection without answering",
    ]);
    expect(host.mostAtOnce).toBe(1);
    expect(callsOf(invoke, "check_worker")).toEqual([{ address: "a:1" }, { address: "b:2" }, { address: "c:3" }]);
    expect(slice.store.get().checking).toBe(false);
  });

  it("leaves the checks not begun once the section is closed", async () => {
    const { invoke, answer } = hostWith([{ address: "a:1" }, { address: "b:2" }], { "a:1": { state: "unreachable" } });
    const slice = createWorkersSlice(noWait);
    const close = slice.open();
    await settle();
    close();
    await answer();
    expect(callsOf(invoke, "check_worker")).toEqual([{ address: "a:1" }]);
    expect(lines(slice)).toEqual(["a:1: Does not answer", "b:2: Not checked yet"]);
  });

  it.each([
    ["", "Type the worker's address (host:port)."],
    ["studio", "'studio' is not a worker's address (host:port): the port is missing"],
    ["a b:1", "'a b:1' is not a worker's address (host:port): the host holds ' '"],
    [" a:1 ", "a:1 is in the list already."],
  ])("refuses to add %j before asking the host", async (address, refusal) => {
    const { invoke } = hostWith([{ address: "a:1" }]);
    const slice = createWorkersSlice(noWait);
    slice.open();
    await settle();
    const asked = invoke.mock.calls.length;
    expect(await slice.actions.add(address)).toBe(false);
    expect(slice.store.get().refusal).toBe(refusal);
    expect(invoke.mock.calls.length).toBe(asked);
  });

  it("adds and removes on the list as the file holds it then, every entry kept as written", async () => {
    const attic = { address: "a:1", name: "Attic", gpu: "none", weight: 3 };
    const { host, invoke } = hostWith([attic]);
    const slice = createWorkersSlice(noWait);
    slice.open();
    await settle();
    // Someone edits the file while the section is shown.
    host.file = [attic, { address: "c:3", note: "added by hand" }];

    expect(await slice.actions.add(" studio.local:50052 ", " Studio ")).toBe(true);
    const added = [attic, { address: "c:3", note: "added by hand" }, { address: "studio.local:50052", name: "Studio" }];
    expect(callsOf(invoke, "set_workers")).toEqual([{ workers: added }]);
    expect(slice.store.get().entries).toEqual(added);

    expect(await slice.actions.add("d:4")).toBe(true);
    expect(host.file.at(-1)).toEqual({ address: "d:4" });

    expect(await slice.actions.remove("c:3")).toBe(true);
    expect(host.file).toEqual([attic, { address: "studio.local:50052", name: "Studio" }, { address: "d:4" }]);

    // Gone from the file meanwhile: nothing to write.
    host.file = [attic];
    expect(await slice.actions.remove("d:4")).toBe(false);
    expect(callsOf(invoke, "set_workers")).toHaveLength(3);
    expect(slice.store.get().entries).toEqual([attic]);
  });

  it("shows the host's refusal as it is and keeps the list", async () => {
    const { host } = hostWith([{ address: "a:1" }]);
    const slice = createWorkersSlice(noWait);
    slice.open();
    await settle();
    host.refuseWrite = "cannot write /home/u/.orvane/workers.json.tmp";
    expect(await slice.actions.add("b:2")).toBe(false);
    expect(slice.store.get().refusal).toBe("cannot write /home/u/.orvane/workers.json.tmp");
    expect(slice.store.get().entries).toEqual([{ address: "a:1" }]);
    expect(host.file).toEqual([{ address: "a:1" }]);
  });

  it.each([
    ["a file the host cannot read", "/home/u/.orvane/workers.json is not a list of workers: it is not valid JSON"],
    ["an answer that is no list of entries", [{ address: "a:1" }, "b:2"]],
  ])("with %s shows why and writes nothing", async (_, file) => {
    const { invoke } = hostWith(file as unknown[] | string);
    const slice = createWorkersSlice(noWait);
    slice.open();
    await settle();
    const s = slice.store.get();
    expect(s.fileError).toBe(typeof file === "string" ? file : "the host's answer is not a list of workers");
    expect(s.entries).toEqual([]);
    expect(await slice.actions.add("c:3")).toBe(false);
    expect(await slice.actions.remove("a:1")).toBe(false);
    expect(callsOf(invoke, "set_workers")).toEqual([]);
    expect(callsOf(invoke, "check_worker")).toEqual([]);
  });

  it("drops the report of a worker removed while it was being checked", async () => {
    const { host, answer } = hostWith([{ address: "a:1" }, { address: "b:2" }], {
      "a:1": { state: "ready", free_bytes: GiB },
      "b:2": { state: "ready", free_bytes: GiB },
    });
    const slice = createWorkersSlice(noWait);
    slice.open();
    await answer();
    await settle();
    const removing = slice.actions.remove("b:2");
    await answer();
    expect(await removing).toBe(true);
    expect(host.file).toEqual([{ address: "a:1" }]);
    expect(Object.keys(slice.store.get().views)).toEqual(["a:1"]);
  });
});
