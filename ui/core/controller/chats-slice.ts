import type { Chat, ChatMessage } from "../chat-store";
import { NEW_CHAT_TITLE, titleFromQuestion } from "../chat-defaults";
import type { EngineApi } from "./engine-slice";
import type { createChatSaver } from "./chat-saver";
import type { Store } from "./store";
import { openChat, type AppState } from "./state";

export const ERROR_PREFIX = "Offline engine error: ";

export interface ChatsDeps {
  store: Store<AppState>;
  engine: EngineApi;
  saver: ReturnType<typeof createChatSaver>;
  saveActiveChatId: (id: string) => void;
  now: () => number;
}

// Replaces one message of one chat, found on the list as it is now, so that
// increments and other edits made meanwhile never overwrite each other. The
// other chats and messages keep their objects, which lets the views skip them.
function updateMessage(
  chats: Chat[],
  chatId: string,
  messageId: string,
  update: (m: ChatMessage) => ChatMessage,
): Chat[] | null {
  const c = chats.findIndex((chat) => chat.id === chatId);
  if (c === -1) return null;
  const chat = chats[c]!;
  // From the end: the answer being written is the newest message with its id.
  let m = chat.messages.length - 1;
  while (m >= 0 && chat.messages[m]!.id !== messageId) m--;
  if (m === -1) return null;
  const messages = chat.messages.slice();
  messages[m] = update(messages[m]!);
  const next = chats.slice();
  next[c] = { ...chat, messages };
  return next;
}

// Why an answer still arriving when the page goes away stops there.
export const PAGE_LEFT = "the window was closed or reloaded while the answer was arriving";

export function createChatsSlice({ store, engine, saver, saveActiveChatId, now }: ChatsDeps) {
  // Ends the answer being received, cut short for the given reason.
  let failStreaming: ((reason: string, engineFailed: boolean) => void) | null = null;

  const setChats = (patch: Partial<AppState> & { chats: Chat[] }) => {
    store.set(patch);
    saver.now();
  };

  const newChat = (title: string): Chat => {
    const t = now();
    return { id: `chat_${t}`, title, model: store.get().selectedModel, createdAt: t, updatedAt: t, messages: [] };
  };

  function onSelectChat(id: string) {
    store.set({ activeChatId: id, view: "chat" });
    saveActiveChatId(id);
  }

  function onNewChat() {
    const chat = newChat(NEW_CHAT_TITLE);
    setChats({ chats: [chat, ...store.get().chats], activeChatId: chat.id, view: "chat" });
    saveActiveChatId(chat.id);
  }

  function onDeleteChat(id: string) {
    const state = store.get();
    const chats = state.chats.filter((c) => c.id !== id);
    if (state.activeChatId !== id) {
      setChats({ chats });
      return;
    }
    const next = chats[0];
    setChats({ chats, activeChatId: next ? next.id : null });
    if (next) saveActiveChatId(next.id);
  }

  // Returns whether the input was sent (and so cleared).
  function onSend(): boolean {
    const state = store.get();
    const text = state.input.trim();
    if (text === "" || state.isStreaming) return false;

    let target = openChat(state);
    let chats = state.chats;
    if (!target) {
      target = newChat(titleFromQuestion(text));
      chats = [target, ...chats];
      saveActiveChatId(target.id);
    }

    const user: ChatMessage = { id: `msg_${now()}_u`, role: "user", content: text, timestamp: now() };
    const answer: ChatMessage = { id: `msg_${now()}_a`, role: "assistant", content: "", timestamp: now() };
    const sent: Chat = {
      ...target,
      title: target.messages.length === 0 ? titleFromQuestion(text) : target.title,
      updatedAt: now(),
      messages: [...target.messages, user, answer],
    };
    const chatId = sent.id;
    // One update: the chat, new or not, is on the list when it becomes the open one.
    setChats({ input: "", chats: chats.map((c) => (c.id === chatId ? sent : c)), activeChatId: chatId, isStreaming: true });

    const history = sent.messages.slice(0, -1).map(({ role, content }) => ({ role, content }));
    const patchAnswer = (update: (m: ChatMessage) => ChatMessage) => {
      const next = updateMessage(store.get().chats, chatId, answer.id, update);
      if (next) store.set({ chats: next });
      return next !== null;
    };

    // Ends the answer before its end marker. An engine's failure before any
    // text becomes the answer; otherwise the text stays and the answer is
    // marked as cut short, with the reason, so that it is never taken for a
    // finished one, now or after a restart. An answer cut before any text by
    // the page going away is marked alike, left empty: nothing failed there.
    const cut = (reason: string, engineFailed: boolean) => {
      if (failStreaming !== cut) return;
      failStreaming = null;
      patchAnswer((m) =>
        m.content === "" && engineFailed ? { ...m, content: ERROR_PREFIX + reason } : { ...m, interrupted: reason },
      );
      store.set({ isStreaming: false });
      saver.now();
    };
    const onError = (message: string) => cut(message, true);
    failStreaming = cut;
    // The canceller is not kept: an answer, once started, runs to its end.
    engine
      .streamChat(state.selectedModel, history, {
        onToken: (increment) => {
          if (patchAnswer((m) => ({ ...m, content: m.content + increment }))) saver.soon();
        },
        onComplete: () => {
          if (failStreaming === cut) failStreaming = null;
          store.set({ isStreaming: false });
          saver.flush();
        },
        onError,
      })
      // The client reports every failure through onError; should it ever
      // throw instead, sending must not stay blocked for the rest of the run.
      .catch((error: unknown) => onError(error instanceof Error ? error.message : String(error)));
    return true;
  }

  // The page is going away: an answer still arriving will never be finished,
  // and is stored as cut short rather than as if it were complete.
  function onPageLeft() {
    failStreaming?.(PAGE_LEFT, false);
  }

  return { onSelectChat, onNewChat, onDeleteChat, onSend, onPageLeft };
}
