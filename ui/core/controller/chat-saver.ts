import type { Chat } from "../chat-store";

/*
 * When the chat list is written.
 *
 * Every change is saved, and the whole list is written each time, as before.
 * What changes is the timing while an answer streams: increments then mark
 * the list dirty and one save follows at most SAVE_COALESCE_MS later, so a
 * long answer costs a few writes per second instead of one per increment,
 * however large the stored history is. Any other change (a send, a new chat,
 * a deletion), the end of an answer and the page being hidden or closed write
 * at once, so the final text is always stored and at most the last fraction
 * of a second of a live answer can be lost when the process dies.
 */
export const SAVE_COALESCE_MS = 300;

export function createChatSaver(
  save: (chats: Chat[]) => boolean,
  read: () => Chat[],
  onResult: (saved: boolean) => void,
  coalesceMs = SAVE_COALESCE_MS,
) {
  let timer: ReturnType<typeof setTimeout> | undefined;

  const now = () => {
    clearTimeout(timer);
    timer = undefined;
    onResult(save(read()));
  };

  return {
    now,
    soon() {
      if (coalesceMs <= 0) now();
      else timer ??= setTimeout(now, coalesceMs);
    },
    // Writes what is pending, if anything.
    flush() {
      if (timer !== undefined) now();
    },
    dispose() {
      clearTimeout(timer);
      timer = undefined;
    },
  };
}
