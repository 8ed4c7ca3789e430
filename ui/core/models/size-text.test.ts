import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { sizeText } from "./size-text";

// The cases the host's size text is checked against too, so that both write
// every size alike, halves included.
const cases = JSON.parse(
  readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../../tests/models/model_rules_cases.json"), "utf8"),
) as { size_text: [number, string][] };

describe("size text", () => {
  it.each(cases.size_text)("%d bytes read %s", (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });
});
