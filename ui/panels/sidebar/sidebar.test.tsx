import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render } from "@testing-library/preact";
import type { Chat, ChatMessage } from "../../core/chat-store";
import { groupChatsByDate, type ChatGroups } from "./chat-groups";
import { pickerCatalog, type ModelCatalogEntry } from "../../core/models/catalog";
import { regroup, Sidebar, type Grouped, type SidebarProps } from "./sidebar";

const DAY = 86_400_000;

function msg(role: ChatMessage["role"], content: string): ChatMessage {
  return { id: `msg_${content.length}_${role === "user" ? "u" : "a"}`, role, content, timestamp: 1 };
}

function chat(id: string, title: string, messages: ChatMessage[] = [], updatedAt = Date.now()): Chat {
  return { id, title, model: "gemma-2b", createdAt: updatedAt, updatedAt, messages };
}

function setup(overrides: Partial<SidebarProps> = {}) {
  const props: SidebarProps = {
    chats: [],
    activeChatId: null,
    onSelectChat: vi.fn(),
    onNewChat: vi.fn(),
    onDeleteChat: vi.fn(),
    selectedModel: "gemma-2b",
    onSelectModel: vi.fn(),
    models: pickerCatalog,
    onOpenModels: vi.fn(),
    isOpen: true,
    theme: "light",
    onToggleTheme: vi.fn(),
    onOpenSettings: vi.fn(),
    ...overrides,
  };
  const r = render(<Sidebar {...props} />);
  const q = (selector: string) => r.container.querySelector(selector) as HTMLElement | null;
  const all = (selector: string) => [...r.container.querySelectorAll<HTMLElement>(selector)];
  const button = (text: string) => all("button").find((b) => b.textContent?.trim() === text) ?? null;
  return {
    props,
    q,
    all,
    button,
    rerender: (more: Partial<SidebarProps>) => r.rerender(<Sidebar {...props} {...more} />),
    search: (text: string) => fireEvent.input(q(".sidebar-search-input")!, { target: { value: text } }),
    titles: () => all(".sidebar-chat-title").map((t) => t.textContent),
    // The list as the user reads it: each group's label and its rows.
    groups: () =>
      all(".sidebar-group").map((g) => [
        g.querySelector(".sidebar-group-label")!.textContent,
        [...g.querySelectorAll(".sidebar-chat-title")].map((t) => t.textContent),
      ]),
    row: (id: string) => q(`[data-chat-id="${id}"]`)!,
    openDropdown: () => fireEvent.click(q(".sidebar-model")!),
    dropdown: () => q(".sidebar-dropdown"),
  };
}

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("sidebar search", () => {
  const chats = [
    chat("chat_3", "Rust lifetimes", [msg("user", "explain borrowing"), msg("assistant", "The Borrow Checker says")]),
    chat("chat_2", "Dinner ideas", [msg("user", "pasta please"), msg("assistant", "Try a CARBONARA, or learn rust")]),
    chat("chat_1", "", []),
  ];

  it.each([
    ["", ["Rust lifetimes", "Dinner ideas", "New Conversation"]],
    ["   ", ["Rust lifetimes", "Dinner ideas", "New Conversation"]],
    ["carbonara", ["Dinner ideas"]],
    ["borrow checker", ["Rust lifetimes"]],
    ["PASTA", ["Dinner ideas"]],
    ["rust", ["Rust lifetimes", "Dinner ideas"]],
    [" rust", ["Dinner ideas"]],
    ["lifetimes ", []],
    ["new conversation", []],
  ])("%j shows %j", (text, expected) => {
    const s = setup({ chats });
    s.search(text);
    expect(s.titles()).toEqual(expected);
    expect(s.q(".sidebar-empty")).toBeNull();
  });

  it("with no chats at all says so, whatever the search text", () => {
    const s = setup({ chats: [] });
    expect(s.q(".sidebar-empty")?.textContent).toBe("No conversations yet");
    s.search("anything");
    expect(s.q(".sidebar-empty")?.textContent).toBe("No conversations yet");
  });
});

describe("sidebar list", () => {
  it("groups chats at the day boundaries under the four labels, keeping list order", () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(2025, 2, 12, 15, 30));
    const midnight = new Date(2025, 2, 12).getTime();
    const s = setup({
      chats: [
        chat("a", "week edge", [], midnight - 7 * DAY),
        chat("b", "just before midnight", [], midnight - 1),
        chat("c", "midnight", [], midnight),
        chat("d", "before the week", [], midnight - 7 * DAY - 1),
        chat("e", "yesterday start", [], midnight - DAY),
        chat("f", "before yesterday", [], midnight - DAY - 1),
        { ...chat("g", "created today, never updated", [], 0), createdAt: midnight + 5 },
        chat("h", "tomorrow", [], midnight + 2 * DAY),
      ],
    });
    expect(s.groups()).toEqual([
      ["Today", ["midnight", "created today, never updated", "tomorrow"]],
      ["Yesterday", ["just before midnight", "yesterday start"]],
      ["Previous 7 Days", ["week edge", "before yesterday"]],
      ["Older", ["before the week"]],
    ]);
  });

  it("shows only groups that hold a shown chat", () => {
    const s = setup({ chats: [chat("a", "today only")] });
    expect(s.groups()).toEqual([["Today", ["today only"]]]);
  });

  it("moves a chat to Today as soon as it is updated", () => {
    const old = chat("a", "old chat", [], Date.now() - 30 * DAY);
    const s = setup({ chats: [old] });
    expect(s.groups()).toEqual([["Older", ["old chat"]]]);
    s.rerender({ chats: [{ ...old, updatedAt: Date.now() }] });
    expect(s.groups()).toEqual([["Today", ["old chat"]]]);
  });

  it("highlights the open chat and opens a chat on a row click", () => {
    const s = setup({ chats: [chat("a", "first"), chat("b", "second")], activeChatId: "b" });
    expect(s.row("b").classList.contains("sidebar-chat-active")).toBe(true);
    expect(s.row("a").classList.contains("sidebar-chat-active")).toBe(false);
    fireEvent.click(s.row("a").querySelector(".sidebar-chat-title")!);
    expect(s.props.onSelectChat).toHaveBeenCalledWith("a");
  });

  it("deletes the open chat without asking and without opening it", () => {
    const s = setup({ chats: [chat("a", "first"), chat("b", "second")], activeChatId: "a" });
    const del = s.row("a").querySelector(".sidebar-chat-delete") as HTMLElement;
    expect(del.getAttribute("title")).toBe("Delete Chat");
    fireEvent.click(del);
    expect(s.props.onDeleteChat).toHaveBeenCalledExactlyOnceWith("a");
    expect(s.props.onSelectChat).not.toHaveBeenCalled();
  });

  it("exports a chat from its menu without opening it; a press elsewhere closes the menu", () => {
    const s = setup({ chats: [chat("a", "first"), chat("b", "second")], onExportMarkdown: vi.fn(), onExportChat: vi.fn() });
    const menu = (id: string) => s.row(id).querySelector('[role="menu"]');
    const item = (id: string, text: string) =>
      [...s.row(id).querySelectorAll<HTMLElement>('[role="menuitem"]')].find((b) => b.textContent === text)!;
    fireEvent.click(s.row("b").querySelector(".sidebar-chat-more")!);
    fireEvent.click(item("b", "Export as Markdown"));
    expect(s.props.onExportMarkdown).toHaveBeenCalledExactlyOnceWith("b");
    expect(menu("b")).toBeNull();
    fireEvent.click(s.row("a").querySelector(".sidebar-chat-more")!);
    fireEvent.click(item("a", "Export as file"));
    expect(s.props.onExportChat).toHaveBeenCalledExactlyOnceWith("a");
    expect(s.props.onSelectChat).not.toHaveBeenCalled();

    fireEvent.click(s.row("a").querySelector(".sidebar-chat-more")!);
    expect(menu("a")).not.toBeNull();
    fireEvent.pointerDown(s.q(".sidebar-search-input")!);
    expect(menu("a")).toBeNull();
  });
});

describe("sidebar list with a long history", () => {
  // 3,000 chats a minute apart, today; only a few fit in the list's height.
  const many = Array.from({ length: 3000 }, (_, i) =>
    chat(`chat_${i}`, `Chat ${i}`, [msg("assistant", i === 2999 ? "the needle is here" : "hay")], Date.now() - i * 1000),
  );
  const scrollTo = (list: HTMLElement, top: number) => {
    Object.defineProperty(list, "scrollTop", { value: top, configurable: true });
    fireEvent.scroll(list);
    return new Promise((resolve) => requestAnimationFrame(resolve));
  };

  it("draws only the rows in view, keeps the list's full height, and draws others as it scrolls", async () => {
    const s = setup({ chats: many, activeChatId: "chat_2990" });
    const list = s.q(".sidebar-list")!;
    Object.defineProperty(list, "clientHeight", { value: 600, configurable: true });
    await scrollTo(list, 0);
    const first = s.titles();
    expect(first[0]).toBe("Chat 0");
    expect(first.length).toBeGreaterThan(10);
    expect(first.length).toBeLessThan(200);
    // The spacers stand in for the rows left out: the list is as high as all its rows wherever it is scrolled.
    const spacers = s.q(".sidebar-window")!;
    const height = () =>
      parseFloat(spacers.style.paddingTop) +
      parseFloat(spacers.style.paddingBottom) +
      s.titles().length * 30 +
      (s.q(".sidebar-group-label") ? 24 : 0);
    expect(height()).toBe(24 + 3000 * 30);
    await scrollTo(list, 3000 * 30);
    const last = s.titles();
    expect(last).toContain("Chat 2999");
    expect(last).not.toContain("Chat 0");
    expect(s.row("chat_2990").classList.contains("sidebar-chat-active")).toBe(true);
    expect(height()).toBe(24 + 3000 * 30);
  });

  it("searches every chat, not only the drawn ones, and reads an unchanged chat once per search text", () => {
    const s = setup({ chats: many });
    s.search("needle");
    expect(s.titles()).toEqual(["Chat 2999"]);
    const read = vi.spyOn(String.prototype, "toLowerCase");
    const changed = { ...many[5]!, messages: [msg("user", "another needle")] };
    s.rerender({ chats: [changed, ...many.slice(0, 5), ...many.slice(6)] });
    expect(s.titles()).toEqual(["Chat 5", "Chat 2999"]);
    // Only the changed chat was read: the others' "hay" was read for this text before.
    expect(read.mock.contexts.filter((text) => String(text) === "hay")).toEqual([]);
  });
});

describe("sidebar groups kept across list changes", () => {
  // What a row shows of each group, in order.
  const shown = (groups: ChatGroups) =>
    Object.entries(groups).map(([group, chats]) => [group, chats.map((c: Chat) => `${c.id}:${c.title}`)]);

  it("gives what grouping the list from scratch gives, over random streams of edits", () => {
    let seed = 7;
    const random = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2 ** 31;
      return seed % n;
    };
    const midnight = new Date(2026, 11, 15).getTime();
    const times = [midnight + 5000, midnight - 1000, midnight - 3 * DAY, midnight - 30 * DAY];
    for (let run = 0; run < 40; run++) {
      let chats = Array.from({ length: 1 + random(12) }, (_, i) => chat(`chat_${i}`, `Chat ${i}`, [], times[random(4)]!));
      let last: Grouped | null = null;
      for (let step = 0; step < 60; step++) {
        const next = [...chats];
        const at = random(next.length);
        const was = next[at]!;
        const edit = random(10);
        // Mostly what streaming does: the same chat, a new object, often the same group.
        if (edit < 6) next[at] = { ...was, updatedAt: random(3) === 0 ? times[random(4)]! : was.updatedAt, messages: [msg("assistant", "x".repeat(step))] };
        else if (edit === 6) next[at] = { ...was, title: `${was.title}!` };
        else if (edit === 7) next.unshift(chat(`chat_new_${run}_${step}`, "New Chat", [], times[random(4)]!));
        else if (edit === 8 && next.length > 1) next.splice(at, 1);
        else next.reverse();
        chats = next;
        // Now and then the day turns.
        const day = random(20) === 0 ? midnight + DAY : midnight;
        last = regroup(last, chats, day);
        expect(shown(last.groups)).toEqual(shown(groupChatsByDate(chats, day)));
      }
    }
  });

  it("keeps the last groups when only the answering chat changed, and makes new ones when a row would change", () => {
    const now = Date.now();
    const first = regroup(null, [chat("a", "A", [], now), chat("b", "B", [], now - 40 * DAY)], now);
    const streamed = regroup(first, [{ ...first.chats[0]!, messages: [msg("assistant", "more")] }, first.chats[1]!], now);
    expect(streamed.groups).toBe(first.groups);
    const renamed = regroup(streamed, [{ ...streamed.chats[0]!, title: "A2" }, streamed.chats[1]!], now);
    expect(renamed.groups).not.toBe(first.groups);
    const moved = regroup(renamed, [renamed.chats[0]!, { ...renamed.chats[1]!, updatedAt: now }], now);
    expect(moved.groups.today.map((c) => c.id)).toEqual(["a", "b"]);
  });
});

describe("sidebar header and actions", () => {
  it.each([
    ["light", "Switch to Dark Mode"],
    ["dark", "Switch to Light Mode"],
  ] as const)("in the %s theme offers %j", (theme, tooltip) => {
    const s = setup({ theme });
    const toggle = s.q('[data-action="toggle-theme"]')!;
    expect(toggle.getAttribute("title")).toBe(tooltip);
    fireEvent.click(toggle);
    expect(s.props.onToggleTheme).toHaveBeenCalledTimes(1);
  });

  it("shows the settings button only when settings can be opened", () => {
    const withSettings = setup();
    expect(withSettings.all(".sidebar-tool").map((b) => b.getAttribute("title"))).toEqual([
      "Switch to Dark Mode",
      "Settings",
      "New conversation",
    ]);
    fireEvent.click(withSettings.q('[data-action="settings"]')!);
    expect(withSettings.props.onOpenSettings).toHaveBeenCalledTimes(1);
    cleanup();

    const without = setup({ onOpenSettings: undefined });
    expect(without.all(".sidebar-tool").map((b) => b.getAttribute("title"))).toEqual([
      "Switch to Dark Mode",
      "New conversation",
    ]);
  });

  it("starts a chat from both new-chat buttons and opens the models page from Manage Models", () => {
    const s = setup();
    fireEvent.click(s.button("New Chat")!);
    fireEvent.click(s.q('[data-action="new-conversation"]')!);
    expect(s.props.onNewChat).toHaveBeenCalledTimes(2);
    fireEvent.click(s.q(".sidebar-manage")!);
    expect(s.q(".sidebar-manage")?.textContent).toBe("Manage ModelsGGUF");
    expect(s.props.onOpenModels).toHaveBeenCalledTimes(1);
  });
});

describe("sidebar model picker", () => {
  const custom = (id: string, name: string, installed: boolean): ModelCatalogEntry => ({
    ...pickerCatalog[0]!,
    id,
    name,
    installed,
  });

  it("lists only gemma-2b from the shipped picker list", () => {
    const s = setup();
    s.openDropdown();
    expect(s.q(".sidebar-dropdown-heading")?.textContent).toBe("Downloaded Models (1)");
    const rows = s.all(".sidebar-option");
    expect(rows.map((r) => [r.querySelector(".sidebar-option-name")?.textContent, r.querySelector(".sidebar-option-size")?.textContent])).toEqual([
      ["Gemma 2 2B Instruct", "1.6 GB"],
    ]);
    expect(rows[0]!.classList.contains("sidebar-option-selected")).toBe(true);
  });

  it("counts installed entries and gemma-2b, in list order", () => {
    const models = [custom("x", "X model", true), custom("y", "Y model", false), custom("gemma-2b", "Gemma", false)];
    const s = setup({ models, selectedModel: "x" });
    s.openDropdown();
    expect(s.q(".sidebar-dropdown-heading")?.textContent).toBe("Downloaded Models (2)");
    expect(s.all(".sidebar-option-name").map((n) => n.textContent)).toEqual(["X model", "Gemma"]);
  });

  it.each([
    ["the selected entry", pickerCatalog, "gemma-2b", "Gemma 2 2B Instruct"],
    // An engine may serve a model the catalog lacks: it is named, never another.
    ["the bare id of a model the catalog lacks", pickerCatalog, "no-such-model", "no-such-model"],
    ["the bare id with no entries at all", [], "my-model", "my-model"],
  ] as const)("names %s in the footer", (_, models, selectedModel, name) => {
    const s = setup({ models, selectedModel });
    expect(s.q(".sidebar-model-label")?.textContent).toBe("Model");
    expect(s.q(".sidebar-model-name")?.textContent).toBe(name);
  });

  it("closes only through its rows, its download button and the model button", () => {
    const s = setup();
    s.openDropdown();
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.mouseDown(document.body);
    fireEvent.click(document.body);
    fireEvent.click(s.q(".sidebar-list")!);
    expect(s.dropdown()).not.toBeNull();

    fireEvent.click(s.q('[data-model-id="gemma-2b"]')!);
    expect(s.props.onSelectModel).toHaveBeenCalledWith("gemma-2b");
    expect(s.dropdown()).toBeNull();

    s.openDropdown();
    fireEvent.click(s.button("Download more models...")!);
    expect(s.props.onOpenModels).toHaveBeenCalledTimes(1);
    expect(s.dropdown()).toBeNull();

    s.openDropdown();
    s.openDropdown();
    expect(s.dropdown()).toBeNull();
  });
});

describe("sidebar visibility", () => {
  it("shows nothing while hidden and keeps the search text and open dropdown for the next showing", () => {
    const s = setup({ chats: [chat("a", "alpha"), chat("b", "beta")] });
    s.search("bet");
    s.openDropdown();
    s.rerender({ isOpen: false });
    expect(s.q(".sidebar")).toBeNull();
    s.rerender({ isOpen: true });
    expect((s.q(".sidebar-search-input") as HTMLInputElement).value).toBe("bet");
    expect(s.titles()).toEqual(["beta"]);
    expect(s.dropdown()).not.toBeNull();
  });
});
