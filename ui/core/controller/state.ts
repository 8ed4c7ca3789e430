import type { Chat } from "../chat-store";
import { DEFAULT_MODEL } from "../models/catalog";
import type { Theme } from "../theme";
import { DEFAULT_SETTINGS, type ChatSettings, type StartArgs } from "./chat-settings";
import type { DocumentsState } from "./documents-slice";

export type View = "chat" | "models" | "documents";

export interface AppState {
  theme: Theme;
  chats: Chat[];
  activeChatId: string | null;
  selectedModel: string;
  input: string;
  isStreaming: boolean;
  sidebarOpen: boolean;
  spotlightOpen: boolean;
  settingsOpen: boolean;
  view: View;
  engineOnline: boolean;
  engineStarting: boolean;
  // A model whose start waits for the answer being written to end.
  switchWaiting: string | null;
  accentColor: string;
  // The last save of the chat list failed: what is on screen is not stored.
  chatsUnsaved: boolean;
  // Some stored chats could not be read at start-up; what was stored is kept.
  chatsKeptAside: boolean;
  // The stored chats could not be opened at all: why. They are left as they are.
  chatsUnavailable: string | null;
  settings: ChatSettings;
  // What this window last started the engine with; null until it has.
  engineStartedWith: StartArgs | null;
  documents: DocumentsState;
}

export function initialState(
  theme: Theme,
  accentColor: string,
  settings: ChatSettings = DEFAULT_SETTINGS,
  documents: DocumentsState = { status: null, error: null, unavailable: null, forNewChats: false, embedderPull: null },
): AppState {
  return {
    theme,
    chats: [],
    activeChatId: null,
    selectedModel: DEFAULT_MODEL,
    input: "",
    isStreaming: false,
    sidebarOpen: true,
    spotlightOpen: false,
    settingsOpen: false,
    view: "chat",
    engineOnline: false,
    engineStarting: false,
    switchWaiting: null,
    accentColor,
    chatsUnsaved: false,
    chatsKeptAside: false,
    chatsUnavailable: null,
    settings,
    engineStartedWith: null,
    documents,
  };
}

export function openChat(state: Pick<AppState, "chats" | "activeChatId">): Chat | undefined {
  return state.activeChatId === null ? undefined : state.chats.find((c) => c.id === state.activeChatId);
}
