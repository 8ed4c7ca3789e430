// The sidebar, the spotlight overlay and the memory gauge as the root layout
// places them, driven by the real controller.
import { describe, expect, it } from "vitest";
import { fireEvent, within } from "@testing-library/preact";
import { chat } from "../core/controller/test-fakes";
import { mountApp, settle, useAppClock } from "../test/app-harness";

useAppClock();

async function mount(chats = [chat("chat_3", [], "Third"), chat("chat_2", [], "Second"), chat("chat_1", [], "First")]) {
  const { storage, db, engine, controller, view } = await mountApp(
    { orvane_desktop_chats_v1: JSON.stringify(chats), orvane_desktop_active_chat_id: "chat_2" },
    true,
  );
  const q = (selector: string) => view.container.querySelector(selector) as HTMLElement | null;
  const altSpace = () => fireEvent.keyDown(window, { key: " ", code: "Space", altKey: true });
  return { storage, db, engine, controller, view, q, altSpace, state: () => controller.store.get() };
}

describe("sidebar in the window", () => {
  it("deleting the open chat opens the newest remaining one", async () => {
    const { q, state, db } = await mount();
    expect(q(".sidebar-chat-active")?.textContent).toBe("Second");
    fireEvent.click(q('[data-chat-id="chat_2"] .sidebar-chat-delete')!);
    await settle();
    expect(state().activeChatId).toBe("chat_3");
    expect(q(".header-title")?.textContent).toBe("Third");
    expect((await db.chats()).map((c) => c.id)).toEqual(["chat_3", "chat_1"]);
  });

  it("starts a chat, picks a model and hides behind the header's toggle with its search kept", async () => {
    const { q, view, state } = await mount();
    fireEvent.click(within(q(".sidebar")!).getByText("New Chat"));
    await settle();
    expect(q(".sidebar-chat-active")?.textContent).toBe("New conversation");

    fireEvent.click(q(".sidebar-model")!);
    fireEvent.click(q('[data-model-id="gemma-2b"]')!);
    await settle();
    expect(state().selectedModel).toBe("gemma-2b");

    fireEvent.input(q(".sidebar-search-input")!, { target: { value: "sec" } });
    fireEvent.click(view.getByTitle("Toggle Sidebar"));
    await settle();
    expect(q(".sidebar")).toBeNull();
    fireEvent.click(view.getByTitle("Toggle Sidebar"));
    await settle();
    expect([...view.container.querySelectorAll(".sidebar-chat-title")].map((t) => t.textContent)).toEqual(["Second"]);
  });
});

describe("spotlight overlay in the window", () => {
  it("Alt+Space opens it with the focus in its input and closes it again; the header button and Escape too", async () => {
    const { q, view, altSpace } = await mount();
    altSpace();
    await settle();
    await settle(50);
    expect(document.activeElement).toBe(q(".spotlight-input"));
    altSpace();
    await settle();
    expect(q(".spotlight")).toBeNull();

    fireEvent.click(view.getByTitle(/^Open Spotlight Bar \(Alt \+ Space/));
    await settle();
    expect(q(".spotlight")).not.toBeNull();
    fireEvent.keyDown(window, { key: "Escape" });
    await settle();
    expect(q(".spotlight")).toBeNull();
  });

  it("asks the selected model through the page's engine client and touches no chat", async () => {
    const { q, engine, altSpace, state, db } = await mount();
    const before = await db.chats();
    altSpace();
    await settle();
    await settle(50);
    fireEvent.input(q(".spotlight-input")!, { target: { value: " quick one " } });
    fireEvent.submit(q(".spotlight-question")!);
    await settle();
    expect(engine.streams.map((s) => [s.model, s.messages])).toEqual([
      ["gemma-2b", [{ role: "user", content: " quick one " }]],
    ]);
    engine.streams[0]!.callbacks.onToken("answer");
    engine.streams[0]!.callbacks.onComplete("answer");
    await settle();
    expect(q(".spotlight-answer")?.textContent).toBe("answer");
    expect(state().chats.map((c) => c.messages.length)).toEqual([0, 0, 0]);
    expect(state().isStreaming).toBe(false);
    expect(await db.chats()).toEqual(before);
  });
});

describe("memory gauge in the window", () => {
  it("sits in the header with the starting figures outside the host", async () => {
    const { q } = await mount();
    expect(q("header .memory-gauge")?.textContent).toBe("RAM3.2 / 8 GB");
  });
});
