import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { DEFAULT_MODEL, isModelAvailable, modelsPageCatalog, pickerCatalog } from "./catalog";

// The catalog file as the host reads it, with no help from the module under test.
const file = JSON.parse(
  readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../../src/models/catalog.json"), "utf8"),
) as { hub: string; models: { id: string; account: string; repository: string; filename: string }[] };

describe("model catalog", () => {
  it("offers only gemma-2b in the pickers as shipped", () => {
    expect(DEFAULT_MODEL).toBe("gemma-2b");
    expect(pickerCatalog.filter(isModelAvailable).map((e) => [e.id, e.name, e.size])).toEqual([
      ["gemma-2b", "Gemma 2 2B Instruct", "1.6 GB"],
    ]);
  });

  it.each([
    ["the default model, even when not installed", { id: "gemma-2b", installed: false }, true],
    ["any installed model", { id: "mistral-7b", installed: true }, true],
    ["another model not installed", { id: "mistral-7b", installed: false }, false],
  ])("counts as available: %s", (_name, entry, available) => {
    expect(isModelAvailable(entry)).toBe(available);
  });

  it("names the catalog file's file and download link for every id", () => {
    expect(modelsPageCatalog.map((e) => e.id).sort()).toEqual(file.models.map((m) => m.id).sort());
    for (const entry of modelsPageCatalog) {
      const host = file.models.find((m) => m.id === entry.id);
      expect(entry.filename, entry.id).toBe(host?.filename);
      expect(entry.download_url, entry.id).toBe(
        `${file.hub}/${host?.account}/${host?.repository}/resolve/main/${host?.filename}`,
      );
    }
  });

  it("gives the pickers the page's models without the page-only fields, the 1B Llama before the 1.5B DeepSeek", () => {
    const pageIds = modelsPageCatalog.map((e) => e.id);
    const swapped = [...pageIds.slice(0, 8), pageIds[9], pageIds[8], ...pageIds.slice(10)];
    expect(pageIds.slice(8, 10)).toEqual(["deepseek-r1-1.5b", "llama-3.2-1b"]);
    expect(pickerCatalog.map((e) => e.id)).toEqual(swapped);
    for (const picked of pickerCatalog) {
      const { ramReq, category, description, ...shared } = modelsPageCatalog.find((e) => e.id === picked.id)!;
      expect(ramReq && category && description).toBeTruthy();
      expect(picked).toEqual({ ...shared, description: expect.any(String) });
    }
    expect(modelsPageCatalog.filter((e) => e.installed).map((e) => e.id)).toEqual(["gemma-2b"]);
  });
});
