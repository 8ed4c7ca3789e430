import type { Chat } from "../chat-store";

/*
 * When the chat list is written.
 *
 * Every change is saved; the store writes only the chats that changed. While
 * an answer streams, increments mark the list dirty and one save follows at
 * most SAVE_COALESCE_MS later. Any other change (a send, a new chat, a
 * deletion), the end of an answer and the page being hidden or closed save at
 * once, so the final text is always stored and at most the last fraction of a
 * second of a live answer can be lost when the process dies.
 *
 * Saves run one at a time, each with the list as it is when it starts; a
 * request made while one runs is served by one more save after it. Nothing is
 * written before `ready()`: until the stored chats are loaded, a save could
 * only replace them.
 */
export const SAVE_COALESCE_MS = 300;

export function createChatSaver(
  save: (chats: Chat[]) => Promise<boolean>,
  read: () => Chat[],
  onResult: (saved: boolean) => void,
  coalesceMs = SAVE_COALESCE_MS,
) {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let loaded = false;
  let wanted = false;
  let running: Promise<void> | null = null;
  let disposed = false;

  const run = async () => {
    while (wanted && !disposed) {
      wanted = false;
      let saved = false;
      try {
        saved = await save(read());
      } catch (error) {
        console.error("Failed to save chats:", error);
      }
      if (!disposed) onResult(saved);
    }
    running = null;
  };

  const now = () => {
    clearTimeout(timer);
    timer = undefined;
    wanted = true;
    if (loaded && !running) running = run();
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
    // The stored chats are in memory: saving may begin.
    ready() {
      loaded = true;
      if (wanted && !running) running = run();
    },
    // Resolves once no save is running; one waiting for its timer still waits.
    async idle() {
      while (running) await running;
    },
    dispose() {
      disposed = true;
      clearTimeout(timer);
      timer = undefined;
    },
  };
}
