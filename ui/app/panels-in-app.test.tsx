// The models page and the settings panel as the root layout places them.
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, within } from "@testing-library/preact";
import { App } from "./app";
import { createController } from "../core/controller/controller";
import { fakeEngine, MemoryChatDb, MemoryStorage } from "../core/controller/test-fakes";
import { pickerCatalog } from "../core/models/catalog";
import { fakeHost, removeHost, settle } from "../test/panel-test-helpers";

afterEach(() => {
  cleanup();
  removeHost();
  vi.restoreAllMocks();
});

async function mount(storage = new MemoryStorage()) {
  const engine = fakeEngine();
  engine.online = true;
  const controller = createController({ engine, storage, indexedDB: new MemoryChatDb().factory });
  controller.start();
  const view = render(<App controller={controller} models={pickerCatalog} />);
  await settle();
  return { engine, controller, view };
}

describe("panels in the window", () => {
  it("leaves the settings for the models page, and a chosen model for the chat", async () => {
    fakeHost({
      list_offline_models: () => [{ id: "phi-3.5-mini", filename: "", installed: true, size: "2.3 GB" }],
      get_models_directory: () => "/home/u/.orvane/models",
      get_system_ram: () => ({ cpu_count: 4 }),
    });
    const { engine, controller, view } = await mount();
    fireEvent.click(within(view.container.querySelector("header")!).getByTitle("Settings"));
    await settle();
    fireEvent.click(view.getByText("Local models"));
    await settle();
    expect(controller.store.get()).toMatchObject({ settingsOpen: false, view: "models" });
    expect(view.container.querySelector(".settings-card")).toBeNull();

    // The host's listing marks the model installed once it has arrived.
    const chatButton = await vi.waitFor(() => {
      const phi = view.container.querySelector<HTMLElement>('article[data-model-id="phi-3.5-mini"]')!;
      return within(phi).getByText("Chat with Model");
    });
    fireEvent.click(chatButton);
    await settle();
    expect(controller.store.get()).toMatchObject({ selectedModel: "phi-3.5-mini", view: "chat" });
    expect(view.container.querySelector(".models-scroll")).toBeNull();
    expect(engine.startEngine).toHaveBeenCalledWith("phi-3.5-mini", {});
    controller.stop();
  });

  it("hands a chosen accent colour to the controller, which applies it and keeps it across a restart", async () => {
    const storage = new MemoryStorage();
    const openTheme = async (view: ReturnType<typeof render>) => {
      fireEvent.click(within(view.container.querySelector("header")!).getByTitle("Settings"));
      await settle();
      fireEvent.click(view.getByText("Theme"));
    };
    const first = await mount(storage);
    await openTheme(first.view);
    fireEvent.click(first.view.getByTitle("Coral"));
    expect(first.controller.store.get().accentColor).toBe("#f97316");
    expect(document.documentElement.style.getPropertyValue("--accent-color")).toBe("#f97316");
    expect(storage.getItem("orvane-accent-color")).toBe("#f97316");
    fireEvent.click(first.view.getByLabelText("Close"));
    expect(first.controller.store.get().settingsOpen).toBe(false);
    first.controller.stop();
    cleanup();

    const second = await mount(storage);
    await openTheme(second.view);
    const pressed = Array.from(second.view.container.querySelectorAll(".settings-swatch[aria-pressed='true']"));
    expect(pressed.map((s) => s.getAttribute("title"))).toEqual(["Coral"]);
    second.controller.stop();
  });
});
