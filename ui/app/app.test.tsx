import { beforeAll, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, within } from "@testing-library/preact";
import { chat, failDatabaseWrites, MemoryChatDb } from "../core/controller/test-fakes";
import { loadAllPieces } from "../core/markdown/pieces";
import { mountApp, settle, useAppClock } from "../test/app-harness";

useAppClock();
// These tests are about drawing; loading the renderers has its own.
beforeAll(loadAllPieces);

async function mount(entries: Record<string, string> = {}, online = false) {
  const mounted = await mountApp(entries, online);
  return { ...mounted, a: mounted.controller.actions };
}

describe("App", () => {
  it("first start: 'orvane', 'gemma-2b' and 'starting...', then 'start engine' when the start fails", async () => {
    const { view, engine } = await mount();
    const header = view.container.querySelector("header")!;
    expect(header.querySelector(".header-title")!.textContent).toBe("orvane");
    expect(header.querySelector(".header-badge")!.textContent).toBe("gemma-2b");
    const start = view.getByTitle("Start Orvane local engine daemon") as HTMLButtonElement;
    expect(start.textContent).toBe("starting...");
    expect(start.disabled).toBe(true);
    expect(engine.startEngine).toHaveBeenCalledWith("gemma-2b", {});
    engine.starts[0]!.finish(false);
    await settle();
    expect(start.textContent).toBe("start engine");
    expect(start.disabled).toBe(false);
    expect(view.getByText("Fast, private, local intelligence on your device.")).toBeTruthy();
  });

  it("shows 'engine: active' once the engine answers", async () => {
    const { view } = await mount({}, true);
    expect(view.getByText("engine: active")).toBeTruthy();
    expect(view.queryByTitle("Start Orvane local engine daemon")).toBeNull();
  });

  it("header buttons: theme tooltip flips with the theme, which marks the app element too", async () => {
    const { view } = await mount();
    const app = view.container.firstElementChild!;
    // The sidebar has buttons of the same names; these are the header's.
    const header = within(view.container.querySelector("header")!);
    expect(app.classList.contains("light")).toBe(true);
    fireEvent.click(header.getByTitle("Switch to Dark Mode"));
    await settle();
    expect(app.getAttribute("data-theme")).toBe("dark");
    expect(app.classList.contains("dark")).toBe(true);
    expect(header.getByTitle("Switch to Light Mode")).toBeTruthy();
  });

  it("header buttons set the flags the panels will read", async () => {
    const { view, controller } = await mount();
    const state = () => controller.store.get();
    fireEvent.click(within(view.container.querySelector("header")!).getByTitle("Settings"));
    fireEvent.click(view.getByTitle(/^Open Spotlight Bar \(Alt \+ Space/));
    expect(view.getByText("Alt+Space")).toBeTruthy();
    expect(view.container.querySelector(".header-mark")).toBeNull();
    fireEvent.click(view.getByTitle("Toggle Sidebar"));
    await settle();
    expect(state()).toMatchObject({ settingsOpen: true, spotlightOpen: true, sidebarOpen: false });
    expect(view.container.querySelector("header img.header-mark")).not.toBeNull();
  });

  it("the models view titles the header 'Models' and its 'Chat' button returns", async () => {
    const { view, a } = await mount();
    expect(view.queryByText("Chat")).toBeNull();
    a.onOpenModels();
    await settle();
    expect(view.container.querySelector(".header-title")!.textContent).toBe("Models");
    expect(view.queryByPlaceholderText("Message Orvane...")).toBeNull();
    fireEvent.click(view.getByText("Chat"));
    await settle();
    expect(view.getByPlaceholderText("Message Orvane...")).toBeTruthy();
  });

  it("typing and Enter send; the answer streams into the open chat and the title follows", async () => {
    const { view, engine } = await mount({}, true);
    const box = view.getByPlaceholderText("Message Orvane...") as HTMLTextAreaElement;
    box.value = "What is **2+2**?";
    fireEvent.input(box);
    await settle();
    fireEvent.keyDown(box, { key: "Enter" });
    await settle();
    expect(view.container.querySelector(".header-title")!.textContent).toBe("What is **2+2**?");
    expect(view.getByText("Generating response...")).toBeTruthy();
    expect(box.value).toBe("");
    engine.streams[0]!.callbacks.onToken("It is ");
    engine.streams[0]!.callbacks.onToken("**4**.");
    await settle();
    expect(view.container.querySelector(".bubble-answer strong")!.textContent).toBe("4");
    engine.streams[0]!.callbacks.onComplete("It is **4**.");
    await settle();
    expect(view.queryByText("Generating response...")).toBeNull();
  });

  it("empties the box the moment Enter sends: a key pressed before the next frame starts a new text", async () => {
    const { view, controller } = await mount({}, true);
    const box = view.getByPlaceholderText("Message Orvane...") as HTMLTextAreaElement;
    box.value = "first message";
    fireEvent.input(box);
    await settle();
    fireEvent.keyDown(box, { key: "Enter" });
    // No frame has been drawn since Enter: the key goes into the box as it is now.
    expect(box.value).toBe("");
    box.value += "n";
    fireEvent.input(box);
    await settle();
    expect(controller.store.get().input).toBe("n");
    expect(box.value).toBe("n");
    expect(view.container.querySelector(".bubble-user")!.textContent).toBe("first message");
  });

  it("tells the user, without blocking anything, when chats cannot be saved", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { view, a } = await mount({
      orvane_desktop_chats_v1: JSON.stringify([chat("chat_1", [], "Kept title")]),
    });
    expect(view.queryByRole("status")).toBeNull();
    const restore = failDatabaseWrites();
    a.onNewChat();
    await settle();
    await settle();
    expect(view.getByRole("status").textContent).toMatch(/not being saved/);
    expect(view.getByPlaceholderText("Message Orvane...")).toBeTruthy();
    restore();
    a.onDeleteChat("chat_1");
    await settle();
    await settle();
    expect(view.queryByRole("status")).toBeNull();
  });

  it("tells the user once, until dismissed, that stored chats could not be read and a copy was kept", async () => {
    const db = new MemoryChatDb();
    const entries = { orvane_desktop_chats_v1: JSON.stringify([chat("chat_1", [], "Kept title"), "not a chat"]) };
    const { view } = await mountApp(entries, false, db);
    await settle();
    expect(view.getByRole("status").textContent).toMatch(/could not be read/);
    expect(view.getAllByText("Kept title").length).toBeGreaterThan(0);
    fireEvent.click(view.getByTitle("Dismiss"));
    await settle();
    expect(view.queryByRole("status")).toBeNull();

    cleanup();
    const again = await mountApp(entries, false, db);
    await settle();
    expect(again.view.queryByRole("status")).toBeNull();
    expect(again.view.getAllByText("Kept title").length).toBeGreaterThan(0);
  });
});
