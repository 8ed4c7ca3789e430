import { memo } from "preact/compat";
import { useMemo, useRef, useState } from "preact/hooks";
import type { Chat } from "../../core/chat-store";
import { dateGrouper, groupChatsByDate, type ChatGroups } from "./chat-groups";
import type { ModelCatalogEntry } from "../../core/models/catalog";
import { ModelPicker } from "../../core/model-picker";
import { DocumentIcon, DownloadIcon, GearIcon, MoonIcon, PlusIcon, SearchIcon, SunIcon } from "../../core/icons";
import { ChatList } from "./sidebar-list";
import "./sidebar.css";

// What the sidebar reads of a catalog entry.
export type SidebarModel = Pick<ModelCatalogEntry, "id" | "name" | "size" | "description" | "installed">;

export interface SidebarProps {
  chats: Chat[];
  activeChatId: string | null;
  onSelectChat: (id: string) => void;
  onNewChat: () => void;
  onDeleteChat: (id: string) => void;
  onExportMarkdown?: (id: string) => void;
  onExportChat?: (id: string) => void;
  selectedModel: string;
  onSelectModel: (id: string) => void;
  models: readonly SidebarModel[];
  onOpenModels: () => void;
  onOpenDocuments?: () => void;
  isOpen: boolean;
  theme: "light" | "dark";
  onToggleTheme: () => void;
  onOpenSettings?: () => void;
}

// The text is lower-cased but deliberately not trimmed, so a leading space
// only matches where a word starts mid-text; a text of nothing but spaces
// shows everything. `seen` holds what earlier calls found for the same search
// text, by chat object: a chat that has not changed since is not read again,
// so a streaming answer costs the search one chat per increment.
export function filterChats(chats: readonly Chat[], searchText: string, seen?: WeakMap<Chat, boolean>): Chat[] {
  if (searchText.trim() === "") return [...chats];
  const needle = searchText.toLowerCase();
  const has = (text: unknown) => typeof text === "string" && text.toLowerCase().includes(needle);
  const matches = (chat: Chat) => has(chat.title) || chat.messages.some((message) => has(message.content));
  return chats.filter((chat) => {
    let hit = seen?.get(chat);
    if (hit === undefined) {
      hit = matches(chat);
      seen?.set(chat, hit);
    }
    return hit;
  });
}


export interface Grouped {
  chats: readonly Chat[];
  midnight: number;
  groups: ChatGroups;
}

// The chats in their date groups. Each increment of a streaming answer hands
// over a new list that differs from the last only by the answering chat,
// replaced by one with the same id, title and group: the last groups are then
// kept, so that the list is not laid out again per increment whatever the
// history holds. Rows show only a chat's id and title, so the kept groups may
// go on holding the older objects.
export function regroup(last: Grouped | null, chats: readonly Chat[], midnight: number): Grouped {
  if (last && last.midnight === midnight && last.chats.length === chats.length) {
    const groupOf = dateGrouper(midnight);
    let same = true;
    for (let i = 0; same && i < chats.length; i++) {
      const was = last.chats[i]!;
      const now = chats[i]!;
      if (was !== now) same = was.id === now.id && was.title === now.title && groupOf(was) === groupOf(now);
    }
    if (same) return { chats, midnight, groups: last.groups };
  }
  return { chats, midnight, groups: groupChatsByDate(chats, midnight) };
}

export function Sidebar(props: SidebarProps) {
  const { chats, activeChatId, selectedModel, models, theme } = props;
  const [searchText, setSearchText] = useState("");
  const [dropdownOpen, setDropdownOpen] = useState(false);

  const seen = useMemo(() => new WeakMap<Chat, boolean>(), [searchText]);
  const shown = useMemo(() => filterChats(chats, searchText, seen), [chats, searchText, seen]);
  // The groups change with the list and with the day, not with every redraw.
  const midnight = new Date().setHours(0, 0, 0, 0);
  const grouped = useRef<Grouped | null>(null);
  const groups = useMemo(() => (grouped.current = regroup(grouped.current, shown, midnight)).groups, [shown, midnight]);

  if (!props.isOpen) return null;

  // While an answer streams the sidebar is drawn again for every increment;
  // its parts are drawn again only when what they show changes.
  return (
    <aside class="sidebar">
      <SidebarTop
        theme={theme}
        onToggleTheme={props.onToggleTheme}
        onOpenSettings={props.onOpenSettings}
        onNewChat={props.onNewChat}
        onOpenModels={props.onOpenModels}
        onOpenDocuments={props.onOpenDocuments}
      />
      <SidebarSearch text={searchText} onText={setSearchText} />
      {chats.length === 0 ? (
        <nav class="sidebar-list">
          <p class="sidebar-empty">No conversations yet</p>
        </nav>
      ) : (
        <ChatList
          groups={groups}
          activeChatId={activeChatId}
          onSelectChat={props.onSelectChat}
          onDeleteChat={props.onDeleteChat}
          onExportMarkdown={props.onExportMarkdown}
          onExportChat={props.onExportChat}
        />
      )}
      <ModelPicker
        look="sidebar"
        models={models}
        selectedModel={selectedModel}
        open={dropdownOpen}
        setOpen={setDropdownOpen}
        onSelectModel={props.onSelectModel}
        onOpenModels={props.onOpenModels}
      />
    </aside>
  );
}

type SidebarTopProps = Pick<
  SidebarProps,
  "theme" | "onToggleTheme" | "onOpenSettings" | "onNewChat" | "onOpenModels" | "onOpenDocuments"
>;

const SidebarTop = memo(function SidebarTop({
  theme,
  onToggleTheme,
  onOpenSettings,
  onNewChat,
  onOpenModels,
  onOpenDocuments,
}: SidebarTopProps) {
  const nextTheme = theme === "light" ? "Dark" : "Light";
  return (
    <>
      <div class="sidebar-header">
        <div class="sidebar-brand">
          <img class="sidebar-logo invert-on-dark" src="/icon.svg" alt="" />
          <span class="sidebar-name">orvane</span>
        </div>
        <div class="sidebar-tools">
          <button
            type="button"
            class="sidebar-tool"
            data-action="toggle-theme"
            title={`Switch to ${nextTheme} Mode`}
            aria-label={`Switch to ${nextTheme} Mode`}
            onClick={onToggleTheme}
          >
            {theme === "light" ? <MoonIcon size={14} /> : <SunIcon size={14} />}
          </button>
          {onOpenSettings && (
            <button
              type="button"
              class="sidebar-tool"
              data-action="settings"
              title="Settings"
              aria-label="Settings"
              onClick={onOpenSettings}
            >
              <GearIcon size={14} />
            </button>
          )}
          <button
            type="button"
            class="sidebar-tool"
            data-action="new-conversation"
            title="New conversation"
            aria-label="New conversation"
            onClick={onNewChat}
          >
            <PlusIcon size={14} />
          </button>
        </div>
      </div>

      <div class="sidebar-actions">
        <button type="button" class="sidebar-new-chat" onClick={onNewChat}>
          <PlusIcon size={14} />
          New Chat
        </button>
        <button type="button" class="sidebar-manage" onClick={onOpenModels}>
          <DownloadIcon size={14} />
          <span class="sidebar-manage-label">Manage Models</span>
          <span class="sidebar-tag">GGUF</span>
        </button>
        {onOpenDocuments && (
          <button type="button" class="sidebar-manage sidebar-documents" onClick={onOpenDocuments}>
            <DocumentIcon size={14} />
            <span class="sidebar-manage-label">Documents</span>
          </button>
        )}
      </div>
    </>
  );
});

const SidebarSearch = memo(function SidebarSearch({ text, onText }: { text: string; onText: (text: string) => void }) {
  return (
    <div class="sidebar-search">
      <span class="sidebar-search-icon">
        <SearchIcon size={14} />
      </span>
      <input
        type="text"
        class="sidebar-search-input"
        placeholder="Search conversations..."
        value={text}
        onInput={(event) => onText(event.currentTarget.value)}
      />
    </div>
  );
});
