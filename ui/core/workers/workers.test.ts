import { describe, expect, it } from "vitest";
import { addressProblem } from "./address";
import { pooledBytes, readCheck, workerLine, type WorkerView } from "./report";

const GiB = 1024 ** 3;

describe("worker address", () => {
  it.each([
    ["192.168.1.20:50052", null],
    ["studio.local:1", null],
    ["[fe80::1%eth0]:50052", null],
    ["[::1]:65535", null],
    ["192.168.1.20", "the port is missing"],
    ["host:0", "the port must be a number from 1 to 65535"],
    ["host:65536", "the port must be a number from 1 to 65535"],
    ["host:50052x", "the port must be a number from 1 to 65535"],
    ["host:+5", "the port must be a number from 1 to 65535"],
    [":50052", "the host is missing"],
    ["::1:50052", "an IPv6 address goes in brackets"],
    ["[::1]50052", "an IPv6 address goes in brackets, then the port"],
    ["a b:50052", "the host holds ' '"],
    ["host;rm:50052", "the host holds ';'"],
  ])("%s: %s", (text, why) => {
    const problem = addressProblem(text);
    if (why === null) expect(problem).toBeNull();
    else expect(problem).toBe(`'${text}' is not a worker's address (host:port): ${why}`);
  });
});

describe("a worker's check", () => {
  const check = (state: unknown, extra: Record<string, unknown> = {}) =>
    readCheck({ address: "a:1", state, detail: "", version: "6.0.0", devices: 1, free_bytes: 0, total_bytes: 0, ...extra });

  it.each<[string, WorkerView | undefined, string]>([
    ["never checked", undefined, "Not checked yet"],
    ["being checked", { kind: "checking" }, "Checking..."],
    ["ready", check("ready", { free_bytes: 23.5 * GiB, total_bytes: 32 * GiB }), "Answers, lends 23.5 GB"],
    ["busy", check("busy", { detail: "it took the connection but did not answer" }), "Busy: lending itself to a running model"],
    ["unreachable", check("unreachable", { detail: "no connection: refused" }), "Does not answer"],
    ["not a worker", check("not_a_worker", { detail: "it speaks version 5.0.0" }), "Not a worker: it speaks version 5.0.0"],
    ["a state of a newer host", check("asleep"), 'Could not check: the host\'s answer names no known state ("asleep")'],
    ["no answer at all", readCheck(null), "Could not check: the host's answer names no known state (undefined)"],
    ["the host's refusal", { kind: "failed", text: "'x' is not a worker's address" }, "Could not check: 'x' is not a worker's address"],
  ])("%s", (_, view, line) => {
    expect(workerLine(view)).toBe(line);
  });

  it("reads a figure that is not a count as none", () => {
    expect(check("ready", { free_bytes: "12", total_bytes: -1 })).toMatchObject({ freeBytes: 0, totalBytes: 0 });
  });

  it("pools what the listed workers that answered lend, and nothing when none did", () => {
    const views: Record<string, WorkerView> = {
      "a:1": check("ready", { free_bytes: 2 * GiB }),
      "b:1": check("ready", { free_bytes: 3 * GiB }),
      "c:1": check("busy"),
      "gone:1": check("ready", { free_bytes: 100 * GiB }),
      "d:1": { kind: "checking" },
    };
    expect(pooledBytes(["a:1", "b:1", "c:1", "d:1"], views)).toBe(5 * GiB);
    expect(pooledBytes(["c:1", "d:1", "e:1"], views)).toBeNull();
    expect(pooledBytes(["a:1"], { "a:1": check("ready") })).toBe(0);
  });
});
