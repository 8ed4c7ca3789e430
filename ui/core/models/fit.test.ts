import { describe, expect, it } from "vitest";
import { fitLine, judgeFit, sizeBytes } from "./fit";

const GiB = 1024 ** 3;
const MiB = 1024 ** 2;

describe("a model's fit in memory", () => {
  it.each([
    ["4.9 GB", 4.9 * GiB],
    ["780 MB", 780 * MiB],
    ["3 MB", 3 * MiB],
    ["Custom GGUF", null],
    ["4.5 GB / ~6GB RAM", null],
    ["", null],
  ])("reads the size %j", (text, bytes) => {
    expect(sizeBytes(text)).toBe(bytes);
  });

  it.each([
    { model: 4 * GiB, free: 8 * GiB, pooled: null, line: null },
    { model: 8 * GiB, free: 8 * GiB, pooled: 16 * GiB, line: null },
    { model: 12 * GiB, free: 8 * GiB, pooled: 4 * GiB, line: "Fits with pooled memory" },
    { model: 12 * GiB, free: 8 * GiB, pooled: 3 * GiB, line: "Larger than this computer's free memory" },
    { model: 12 * GiB, free: 8 * GiB, pooled: 0, line: "Larger than this computer's free memory" },
    { model: 12 * GiB, free: 8 * GiB, pooled: null, line: "Larger than this computer's free memory" },
    { model: 12 * GiB, free: null, pooled: 16 * GiB, line: null },
    { model: null, free: 1, pooled: null, line: null },
  ])("a $model-byte model, $free free and $pooled pooled: $line", ({ model, free, pooled, line }) => {
    expect(fitLine(judgeFit(model, free, pooled))).toBe(line);
  });
});
