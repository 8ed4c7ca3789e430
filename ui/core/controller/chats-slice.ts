import type { AnswerVersion, Chat, ChatMessage } from "../chat-store";
import type { Canceller } from "../engine-client";
import { NEW_CHAT_TITLE, titleFromQuestion } from "../chat-defaults";
import type { EngineSlice } from "./engine-slice";
import { chatOptions, ERROR_PREFIX, requestHistory, withSystemPrompt } from "./history";
import type { createChatSaver } from "./chat-saver";
import type { DocumentsSlice } from "./documents-slice";
import type { Store } from "./store";
import { openChat, type AppState } from "./state";

export { ERROR_PREFIX };

export interface ChatsDeps {
  store: Store<AppState>;
  engine: Pick<EngineSlice, "streamChat" | "ready">;
  saver: ReturnType<typeof createChatSaver>;
  saveActiveChatId: (id: string) => void;
  now: () => number;
  // Asks for the user's attention when an answer ends out of their sight.
  onAnswerEnded?: () => void;
  // Excerpts of the user's files for chats that use them.
  documents?: Pick<DocumentsSlice, "retrieve" | "forNewChats">;
  // A chat the user deleted.
  onDeleted?: (chat: Chat) => void;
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

// How an answer ended before its end marker: the engine failed, the page went
// away, or the user stopped it.
type Cut = { by: "engine"; reason: string } | { by: "page" } | { by: "user" };

// A shown answer as one of its versions, with the question it answered.
function versionOf(question: ChatMessage, m: ChatMessage): AnswerVersion {
  const v: AnswerVersion = { question: question.content, content: m.content, timestamp: m.timestamp };
  if (question.excerpts !== undefined) v.excerpts = question.excerpts;
  if (m.sources !== undefined) v.sources = m.sources;
  if (m.interrupted !== undefined) v.interrupted = m.interrupted;
  if (m.error) v.error = true;
  if (m.stopped) v.stopped = true;
  if (m.model !== undefined) v.model = m.model;
  return v;
}

// The answer's own fields for a version, keeping its id and versions.
function showVersion(m: ChatMessage, v: AnswerVersion, index: number): ChatMessage {
  const shown: ChatMessage = { id: m.id, role: "assistant", content: v.content, timestamp: v.timestamp };
  if (v.sources !== undefined) shown.sources = v.sources;
  if (v.interrupted !== undefined) shown.interrupted = v.interrupted;
  if (v.error) shown.error = true;
  if (v.stopped) shown.stopped = true;
  if (v.model !== undefined) shown.model = v.model;
  if (m.versions) shown.versions = m.versions;
  shown.version = index;
  return shown;
}

// A question with the excerpts that go with it, or with none.
function withExcerptsOf(question: ChatMessage, excerpts: string | undefined): ChatMessage {
  const { excerpts: _old, ...rest } = question;
  return excerpts === undefined ? rest : { ...rest, excerpts };
}

export function createChatsSlice({ store, engine, saver, saveActiveChatId, now, onAnswerEnded, documents, onDeleted }: ChatsDeps) {
  // The answer being written, and how to end it early.
  let live: { cut: (how: Cut) => void } | null = null;

  const setChats = (patch: Partial<AppState> & { chats: Chat[] }) => {
    store.set(patch);
    saver.now();
  };

  const newChat = (title: string): Chat => {
    const t = now();
    const chat: Chat = { id: `chat_${t}`, title, model: store.get().selectedModel, createdAt: t, updatedAt: t, messages: [] };
    if (documents?.forNewChats()) chat.useDocuments = true;
    return chat;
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
    const deleted = state.chats.find((c) => c.id === id);
    if (deleted) onDeleted?.(deleted);
    const chats = state.chats.filter((c) => c.id !== id);
    if (state.activeChatId !== id) {
      setChats({ chats });
      return;
    }
    const next = chats[0];
    setChats({ chats, activeChatId: next ? next.id : null });
    if (next) saveActiveChatId(next.id);
  }

  // Streams an answer into the (empty) answer `answerId` of chat `chatId`,
  // the conversation before it being `messages`.
  function answer(chatId: string, answerId: string, messages: ChatMessage[]) {
    const patch = (id: string, update: (m: ChatMessage) => ChatMessage) => {
      const next = updateMessage(store.get().chats, chatId, id, update);
      if (next) store.set({ chats: next });
      return next !== null;
    };
    const patchAnswer = (update: (m: ChatMessage) => ChatMessage) => patch(answerId, update);
    let cancel: Canceller | null = null;

    // Ends the answer before its end marker. An engine's failure before any
    // text becomes the answer; otherwise the text stays and the answer is
    // marked with why it ended, so that it is never taken for a finished one,
    // now or after a restart. The page going away and the user stopping are
    // no failures: an answer they end before any text stays empty, marked.
    const cut = (how: Cut) => {
      if (live !== run) return;
      live = null;
      // The engine stops writing once the request is gone.
      if (how.by !== "engine") cancel?.();
      patchAnswer((m) => {
        if (how.by === "user") return { ...m, stopped: true };
        if (how.by === "page") return { ...m, interrupted: PAGE_LEFT };
        return m.content === "" ? { ...m, content: ERROR_PREFIX + how.reason, error: true } : { ...m, interrupted: how.reason };
      });
      store.set({ isStreaming: false });
      saver.now();
      if (how.by === "engine") onAnswerEnded?.();
    };
    const run = { cut };
    live = run;
    const onError = (reason: string) => cut({ by: "engine", reason });
    // A model just chosen is started first, so that the message goes to it.
    engine
      .ready()
      .then(async () => {
        // The chat's switch as it is when the question goes.
        const useDocuments = store.get().chats.find((c) => c.id === chatId)?.useDocuments === true;
        const question = messages.at(-1)!;
        const found = useDocuments && documents ? await documents.retrieve(question.content) : null;
        // Stopped while waiting: nothing is sent.
        if (live !== run) return;
        // The excerpts are kept with their question and go with it in every
        // later request too, exactly as now.
        const asked = withExcerptsOf(question, found?.excerpts);
        if (question.excerpts !== found?.excerpts) patch(question.id, (m) => withExcerptsOf(m, found?.excerpts));
        if (found) patchAnswer((m) => ({ ...m, sources: found.sources }));
        const history = requestHistory([...messages.slice(0, -1), asked]);
        const { settings, selectedModel } = store.get();
        return engine.streamChat(selectedModel, withSystemPrompt(settings.systemPrompt, history), {
          onModel: (model) => void (live === run && patchAnswer((m) => ({ ...m, model }))),
          // Whatever comes after the answer was ended here is not its own.
          onToken: (increment) => {
            if (live === run && patchAnswer((m) => ({ ...m, content: m.content + increment }))) saver.soon();
          },
          onComplete: () => {
            if (live !== run) return;
            live = null;
            store.set({ isStreaming: false });
            saver.flush();
            onAnswerEnded?.();
          },
          onError,
        }, chatOptions(settings));
      })
      .then((canceller) => {
        if (!canceller) return;
        if (live === run) cancel = canceller;
        // Ended meanwhile: the request must not run on.
        else canceller();
      })
      // The client reports every failure through onError; should it ever
      // throw instead, sending must not stay blocked for the rest of the run.
      .catch((error: unknown) => onError(error instanceof Error ? error.message : String(error)));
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
    const reply: ChatMessage = { id: `msg_${now()}_a`, role: "assistant", content: "", timestamp: now() };
    const sent: Chat = {
      ...target,
      title: target.messages.length === 0 ? titleFromQuestion(text) : target.title,
      updatedAt: now(),
      messages: [...target.messages, user, reply],
    };
    // One update: the chat, new or not, is on the list when it becomes the open one.
    setChats({ input: "", chats: chats.map((c) => (c.id === sent.id ? sent : c)), activeChatId: sent.id, isStreaming: true });
    answer(sent.id, reply.id, sent.messages.slice(0, -1));
    return true;
  }

  // Asks again for the open chat's last exchange: with the same question
  // (`edited` absent) or with the question rewritten. The answer shown until
  // now is kept as a version of the new one.
  function askAgain(edited?: string): boolean {
    const state = store.get();
    const chat = openChat(state);
    if (!chat || state.isStreaming) return false;
    const messages = chat.messages;
    let q = messages.length - 1;
    while (q >= 0 && messages[q]!.role !== "user") q--;
    if (q === -1) return false;
    const question = edited?.trim() ?? messages[q]!.content;
    if (question === "") return false;
    const old = messages[q + 1];
    const t = now();
    const versions = old?.versions?.slice() ?? [];
    if (old) versions[old.version ?? 0] = versionOf(messages[q]!, old);
    versions.push({ question, content: "", timestamp: t });
    const reply: ChatMessage = {
      id: old?.id ?? `msg_${t}_a`,
      role: "assistant",
      content: "",
      timestamp: t,
      versions,
      version: versions.length - 1,
    };
    // The excerpts of the question before are kept with its version; this
    // one gets its own once they are found.
    const asked: ChatMessage = { ...withExcerptsOf(messages[q]!, undefined), content: question };
    const next: Chat = { ...chat, updatedAt: t, messages: [...messages.slice(0, q), asked, reply] };
    setChats({ chats: state.chats.map((c) => (c.id === chat.id ? next : c)), isStreaming: true });
    answer(chat.id, reply.id, next.messages.slice(0, -1));
    return true;
  }

  // Shows another version of an answer of the open chat, with the question
  // it answered. The one shown is the one sent as history from then on.
  function onShowVersion(answerId: string, index: number) {
    const state = store.get();
    const chat = openChat(state);
    const at = chat ? chat.messages.findIndex((m) => m.id === answerId) : -1;
    if (!chat || at < 1 || state.isStreaming) return;
    const m = chat.messages[at]!;
    const question = chat.messages[at - 1]!;
    const current = m.version ?? 0;
    if (!m.versions || index === current || index < 0 || index >= m.versions.length) return;
    const versions = m.versions.slice();
    versions[current] = versionOf(question, m);
    const v = versions[index]!;
    const messages = chat.messages.slice();
    messages[at - 1] = { ...withExcerptsOf(question, v.excerpts), content: v.question };
    messages[at] = showVersion({ ...m, versions }, v, index);
    setChats({ chats: state.chats.map((c) => (c.id === chat.id ? { ...chat, messages } : c)) });
  }

  // The page is going away: an answer still arriving will never be finished,
  // and is stored as cut short rather than as if it were complete.
  function onPageLeft() {
    live?.cut({ by: "page" });
  }

  return {
    onSelectChat,
    onNewChat,
    onDeleteChat,
    onSend,
    onStop: () => live?.cut({ by: "user" }),
    onRegenerate: () => askAgain(),
    onEditMessage: (text: string) => askAgain(text),
    onShowVersion,
    onPageLeft,
  };
}
