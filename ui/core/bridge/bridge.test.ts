import { afterEach, describe, expect, it, vi } from "vitest";
import { callHost, inHost, openExternal, NoHostError } from "./host";

afterEach(() => {
  delete window.__ORVANE_INTERNALS__;
});

describe("host bridge", () => {
  it("makes no call and rejects when the host global is absent", async () => {
    expect(inHost()).toBe(false);
    await expect(callHost("get_system_ram")).rejects.toBeInstanceOf(NoHostError);
    await expect(openExternal("https://example.org")).rejects.toBeInstanceOf(NoHostError);
  });

  it("hands the name and arguments unchanged to the host", async () => {
    const invoke = vi.fn(async () => "ok");
    window.__ORVANE_INTERNALS__ = { invoke };
    await expect(callHost("pull_model", { model: "gemma-2b" })).resolves.toBe("ok");
    await openExternal("mailto:a@b.c");
    expect(invoke.mock.calls).toEqual([
      ["pull_model", { model: "gemma-2b" }, undefined],
      ["plugin:opener|open_url", { url: "mailto:a@b.c", with: undefined }, undefined],
    ]);
  });
});
