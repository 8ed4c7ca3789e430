import { describe, expect, it, vi } from "vitest";
import type { Chat } from "../chat-store";
import { CHATS_FORMAT, chatsFileText } from "../chat-files/chats-file";
import { callsOf, fakeHost, settle, usePanelTestHooks } from "../../test/panel-test-helpers";
import { createChatFilesSlice } from "./chat-files-slice";
import { initialState } from "./state";
import { Store } from "./store";
import { datedChat, MemoryStorage } from "./test-fakes";

usePanelTestHooks();

const mixed: Chat = {
  ...datedChat("chat_mixed", 5000),
  title: "Σύνοψη: $x^2$ / 日本語?",
  useDocuments: true,
  messages: [
    { id: "q", role: "user", content: "Сколько? $\\sum_i i$", timestamp: 5000, excerpts: "From notes.md:\n…" },
    {
      id: "a",
      role: "assistant",
      content: "```c\n" + "int x;\n".repeat(40000) + "```",
      timestamp: 5001,
      stopped: true,
      sources: [{ filename: "notes.md", pageOrSection: "Intro", snippet: "…" }],
      versions: [
        { question: "Сколько?", content: "old", timestamp: 1, interrupted: "gone", sources: [] },
        { question: "Сколько? $\\sum_i i$", content: "", timestamp: 5001, stopped: true },
      ],
      version: 1,
    },
  ],
};

// A host that keeps the files it is given by name, hands over a file to
// import in small parts, and writes a backup only as the real one allows.
function hostWith(opts: { toImport?: string; backupRefusal?: string } = {}) {
  const saved = new Map<string, string>();
  const writing = new Map<string, { name: string; text: string }>();
  const reading = new Map<string, string>();
  let n = 0;
  const start = (name: string) => {
    const handle = `w${++n}`;
    writing.set(handle, { name, text: "" });
    return { handle, name, path: `/chosen/${name}` };
  };
  const open = (text: string) => {
    const handle = `r${++n}`;
    reading.set(handle, text);
    return { handle, name: "chosen.json", bytes: text.length };
  };
  const invoke = fakeHost({
    export_chats_file: ({ name }) => start(name as string),
    begin_backup: () => start("chats-today.json"),
    write_chats_file: ({ handle, text }) => {
      const w = writing.get(handle as string)!;
      w.text += text as string;
      return null;
    },
    finish_chats_file: ({ handle }) => {
      const w = writing.get(handle as string)!;
      writing.delete(handle as string);
      if (w.name === "chats-today.json" && opts.backupRefusal) throw opts.backupRefusal;
      saved.set(w.name, w.text);
      return { path: `/chosen/${w.name}`, bytes: w.text.length };
    },
    cancel_chats_file: ({ handle }) => void writing.delete(handle as string),
    import_chats_file: () => (opts.toImport === undefined ? null : open(opts.toImport)),
    open_backup: ({ name }) => open(saved.get(name as string)!),
    read_chats_file: ({ handle }) => {
      const rest = reading.get(handle as string)!;
      const text = rest.slice(0, 50_000);
      reading.set(handle as string, rest.slice(text.length));
      return { text, done: text.length === rest.length };
    },
    list_backups: () => ({ folder: "/home/u/.orvane/backups", backups: [] }),
  });
  return { saved, writing, invoke };
}

function sliceWith(chats: Chat[], storage = new MemoryStorage(), stillLoading: Chat[] = []) {
  const store = new Store(initialState("light", "#000000"));
  store.set({ chats });
  const saveChats = vi.fn();
  // The rest of the stored chats arrive when asked to wait for them.
  const settled = async () => {
    if (stillLoading.length > 0) store.set({ chats: [...store.get().chats, ...stillLoading.splice(0)] });
  };
  const slice = createChatFilesSlice({ store, saveChats, settled, storage, now: () => Date.UTC(2026, 11, 18) });
  return { store, saveChats, slice };
}

describe("chat files", () => {
  it("every chat exported through the bridge imports on another computer exactly as it was", async () => {
    const chats = [mixed, datedChat("chat_2", 2000)];
    const here = hostWith();
    // Exported while older chats are still being read at start-up: they go too.
    const from = sliceWith(chats.slice(0, 1), undefined, chats.slice(1));
    await from.slice.actions.onExportAll();
    expect(from.slice.store.get().notice).toEqual({ text: "Saved Orvane chats 2026-12-18.json", failed: false });
    // The long chat went in several calls, each well under the bridge's limit.
    const parts = callsOf(here.invoke, "write_chats_file") as { text: string }[];
    expect(parts.length).toBeGreaterThan(1);
    expect(Math.max(...parts.map((p) => p.text.length))).toBeLessThanOrEqual(128 * 1024);

    hostWith({ toImport: here.saved.get("Orvane chats 2026-12-18.json")! });
    const to = sliceWith([datedChat("chat_2", 9)]);
    await to.slice.actions.onImportChats();
    expect(to.slice.store.get().notice).toEqual({ text: "Imported 1 chat; 1 was already here", failed: false });
    expect(to.store.get().chats).toEqual([datedChat("chat_2", 9), mixed]);
    expect(to.saveChats).toHaveBeenCalledOnce();
  });

  it.each([
    ["damaged", '{"format":"orvane-chats","version":1,"chats":[{"id":"x"', /not whole JSON/],
    ["of another kind", '{"hello":"world"}', /neither an Orvane chats file nor/],
  ])("a %s file is refused with its reason and changes nothing", async (_, text, reason) => {
    hostWith({ toImport: text });
    const { store, saveChats, slice } = sliceWith([datedChat("chat_1", 1)]);
    const before = store.get().chats;
    await slice.actions.onImportChats();
    const notice = slice.store.get().notice!;
    expect(notice.failed).toBe(true);
    expect(notice.text).toMatch(reason);
    expect(notice.text).toMatch(/Nothing was changed/);
    expect(store.get().chats).toBe(before);
    expect(saveChats).not.toHaveBeenCalled();
  });

  it("nothing is imported while the chats cannot be stored, and it says so", async () => {
    const host = hostWith({ toImport: chatsFileText([mixed], { exportedAt: 1 }) });
    const { store, slice } = sliceWith([]);
    store.set({ chatsUnavailable: "the chat database did not answer within 4 s" });
    await slice.actions.onImportChats();
    expect(slice.store.get().notice).toEqual({
      text: "Nothing was imported: the chats cannot be stored now (the chat database did not answer within 4 s).",
      failed: true,
    });
    expect(store.get().chats).toEqual([]);
    expect(callsOf(host.invoke, "import_chats_file")).toEqual([]);
  });

  it("a cancelled dialog writes and says nothing", async () => {
    const host = hostWith();
    const { slice } = sliceWith([mixed]);
    await slice.actions.onImportChats();
    expect(slice.store.get()).toMatchObject({ notice: null, task: null });
    expect(host.saved.size).toBe(0);
  });

  it("one chat exports as Markdown and as a file named after its title", async () => {
    const host = hostWith();
    const { slice } = sliceWith([mixed]);
    await slice.actions.onExportMarkdown("chat_mixed");
    await slice.actions.onExportChat("chat_mixed");
    expect([...host.saved.keys()]).toEqual(["Σύνοψη $x^2$ 日本語.md", "Σύνοψη $x^2$ 日本語.json"]);
    expect(host.saved.get("Σύνοψη $x^2$ 日本語.md")).toMatch(/^# Σύνοψη: \$x\^2\$ \/ 日本語\?\n/);
    expect(JSON.parse(host.saved.get("Σύνοψη $x^2$ 日本語.json")!)).toMatchObject({ format: CHATS_FORMAT, chats: [mixed] });
  });

  it("the backup names the chats the user deleted, and one the host refuses is said and can be forced", async () => {
    const host = hostWith({ backupRefusal: "the backup was not written: 1 chat in chats-2026-12-17.json is no longer here" });
    const storage = new MemoryStorage();
    const { slice } = sliceWith([mixed], storage);
    slice.recordDeleted(datedChat("chat_gone", 1));
    slice.startDaily();
    await settle();
    expect(slice.store.get().backupProblem).toMatch(/no longer here/);
    expect(host.saved.size).toBe(0);

    host.saved.clear();
    const forced = hostWith();
    await slice.actions.onBackUpAnyway();
    expect(callsOf(forced.invoke, "begin_backup")).toEqual([{ fewer_allowed: 1 }]);
    expect(JSON.parse(forced.saved.get("chats-today.json")!)).toMatchObject({
      deleted: [{ id: "chat_gone", title: "title of chat_gone" }],
      chats: [mixed],
    });
    expect(slice.store.get().backupProblem).toBeNull();
    slice.stop();
  });

  it("a backup restores as an import: chats lost from the profile come back", async () => {
    const host = hostWith();
    const { slice } = sliceWith([mixed, datedChat("chat_2", 2)]);
    slice.startDaily();
    await settle();
    slice.stop();
    host.saved.set("chats-2026-12-18.json", host.saved.get("chats-today.json")!);
    const fresh = sliceWith([]);
    await fresh.slice.actions.onRestoreBackup("chats-2026-12-18.json");
    expect(fresh.store.get().chats).toEqual([mixed, datedChat("chat_2", 2)]);
    expect(fresh.slice.store.get().notice?.text).toBe("Imported 2 chats");
  });
});
