import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/preact";
import { createChatFilesSlice } from "../../core/controller/chat-files-slice";
import { initialState } from "../../core/controller/state";
import { Store } from "../../core/controller/store";
import { MemoryStorage } from "../../core/controller/test-fakes";
import { callsOf, fakeHost, settle, usePanelTestHooks } from "../../test/panel-test-helpers";
import { ChatsPage } from "./chats-page";

usePanelTestHooks();

function pageWith(backupRefusal: string | null) {
  const invoke = fakeHost({
    list_backups: () => ({
      folder: "/home/u/.orvane/backups",
      backups: [
        { name: "chats-2026-12-18.json", date: "2026-12-18", bytes: 2_500_000 },
        { name: "chats-2026-12-17.json", date: "2026-12-17", bytes: 900 },
      ],
    }),
    begin_backup: () => ({ handle: "w1", name: "chats-2026-12-18.json", path: "/b" }),
    write_chats_file: () => null,
    finish_chats_file: () => {
      if (backupRefusal) throw backupRefusal;
      return { path: "/b", bytes: 1 };
    },
    open_backup: () => ({ handle: "r1", name: "chats-2026-12-17.json", bytes: 10 }),
    read_chats_file: () => ({ text: '{"format":"orvane-chats","version":1,"chats":[]}', done: true }),
  });
  const slice = createChatFilesSlice({
    store: new Store(initialState("light", "#000000")),
    saveChats: vi.fn(),
    settled: async () => {},
    storage: new MemoryStorage(),
    now: () => 0,
  });
  render(<ChatsPage chatFiles={slice} />);
  return { invoke, slice };
}

describe("Your chats in settings", () => {
  it("shows the last backup and restores a chosen one as an import", async () => {
    const { invoke } = pageWith(null);
    await settle();
    expect(screen.getByTestId("last-backup").textContent).toBe(
      "Last backup: 2026-12-18. Kept in /home/u/.orvane/backups, the last 7 days.",
    );
    expect(screen.getByText("(2.4 MB)")).toBeTruthy();
    fireEvent.click(screen.getByLabelText("Restore the backup of 2026-12-17"));
    await settle();
    expect(callsOf(invoke, "open_backup")).toEqual([{ name: "chats-2026-12-17.json" }]);
    expect(screen.getByTestId("chat-files-notice").textContent).toBe("Imported 0 chats");
  });

  it("says why a backup was not written and offers to write it anyway", async () => {
    const { invoke, slice } = pageWith("the backup was not written: 3 chats in chats-2026-12-17.json are no longer here");
    await slice.actions.onBackUpAnyway();
    await settle();
    expect(screen.getByRole("alert").textContent).toMatch(/3 chats in chats-2026-12-17.json are no longer here/);
    fireEvent.click(screen.getByText("Back up the chats here now anyway"));
    await settle();
    expect(callsOf(invoke, "begin_backup")).toEqual([{ fewer_allowed: 1 }, { fewer_allowed: 1 }]);
  });
});
