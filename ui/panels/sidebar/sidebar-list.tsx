import { memo } from "preact/compat";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import type { Chat } from "../../core/chat-store";
import type { ChatGroups } from "./chat-groups";
import { MoreIcon, TrashIcon } from "../../core/icons";

const GROUP_LABELS = [
  ["today", "Today"],
  ["yesterday", "Yesterday"],
  ["previous7Days", "Previous 7 Days"],
  ["older", "Older"],
] as const;

type GroupKey = keyof ChatGroups;

// The list as it is laid out: a group's label, then its rows. Every row has
// the same height and so does every label, which lets a scroll position be
// turned into the part of the list to draw without drawing the rest.
type Item = { kind: "label"; group: GroupKey; label: string; later: boolean } | { kind: "row"; group: GroupKey; chat: Chat };

export interface ItemHeights {
  row: number;
  label: number;
  // A label after the first group also carries the space between groups.
  laterLabel: number;
}

// Until the first row and labels are drawn and measured.
const ESTIMATED: ItemHeights = { row: 30, label: 24, laterLabel: 36 };

// Drawn beyond each edge of the visible part, so that a quick scroll or a
// wheel step never shows an empty strip before the next frame.
const OVERSCAN_PX = 600;

export function layOut(groups: ChatGroups): Item[] {
  const items: Item[] = [];
  for (const [group, label] of GROUP_LABELS) {
    if (groups[group].length === 0) continue;
    items.push({ kind: "label", group, label, later: items.length > 0 });
    for (const chat of groups[group]) items.push({ kind: "row", group, chat });
  }
  return items;
}

// tops[i] is where item i starts; tops[items.length] is the height of all.
function topsOf(items: Item[], h: ItemHeights): Float64Array {
  const tops = new Float64Array(items.length + 1);
  for (let i = 0; i < items.length; i++) {
    const item = items[i]!;
    tops[i + 1] = tops[i]! + (item.kind === "row" ? h.row : item.later ? h.laterLabel : h.label);
  }
  return tops;
}

// The first item that ends below `y`.
function itemAt(tops: Float64Array, y: number): number {
  let lo = 0;
  let hi = tops.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid + 1]! <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The items to draw for a scroll position and a visible height.
export function visibleRange(tops: Float64Array, scrollTop: number, height: number): [number, number] {
  const count = tops.length - 1;
  const from = itemAt(tops, Math.max(0, scrollTop - OVERSCAN_PX));
  const to = Math.min(count, itemAt(tops, scrollTop + height + OVERSCAN_PX) + 1);
  return [from, Math.max(from, to)];
}

interface ChatRowProps {
  id: string;
  title: string;
  active: boolean;
  onSelectChat: (id: string) => void;
  onDeleteChat: (id: string) => void;
  onExportMarkdown?: (id: string) => void;
  onExportChat?: (id: string) => void;
}

// A streaming answer changes the chat list many times a second while no row
// changes: the drawn rows are skipped unless their own values change.
const ChatRow = memo(function ChatRow({ id, title, active, onSelectChat, onDeleteChat, onExportMarkdown, onExportChat }: ChatRowProps) {
  const [menuOpen, setMenuOpen] = useState(false);
  const rowRef = useRef<HTMLLIElement>(null);
  // A press anywhere else closes the menu, as menus do.
  useEffect(() => {
    if (!menuOpen) return;
    const away = (e: Event) => {
      if (!rowRef.current?.contains(e.target as Node)) setMenuOpen(false);
    };
    document.addEventListener("pointerdown", away);
    return () => document.removeEventListener("pointerdown", away);
  }, [menuOpen]);
  const choose = (action?: (id: string) => void) => () => {
    setMenuOpen(false);
    action?.(id);
  };
  return (
    <li ref={rowRef} class={active ? "sidebar-chat sidebar-chat-active" : "sidebar-chat"} data-chat-id={id}>
      {/* Siblings, not nested: a delete click can never also open the chat. */}
      <button type="button" class="sidebar-chat-open" onClick={() => onSelectChat(id)}>
        <span class="sidebar-chat-title">{title || "New Conversation"}</span>
      </button>
      {(onExportMarkdown || onExportChat) && (
        <button
          type="button"
          class="sidebar-chat-more"
          title="Chat options"
          aria-label="Chat options"
          aria-haspopup="menu"
          aria-expanded={menuOpen}
          onClick={() => setMenuOpen(!menuOpen)}
        >
          <MoreIcon size={12} />
        </button>
      )}
      <button
        type="button"
        class="sidebar-chat-delete"
        title="Delete Chat"
        aria-label="Delete Chat"
        onClick={() => onDeleteChat(id)}
      >
        <TrashIcon size={12} />
      </button>
      {menuOpen && (
        <div class="sidebar-chat-menu" role="menu" onKeyDown={(e) => e.key === "Escape" && setMenuOpen(false)}>
          <button type="button" role="menuitem" onClick={choose(onExportMarkdown)}>
            Export as Markdown
          </button>
          <button type="button" role="menuitem" onClick={choose(onExportChat)}>
            Export as file
          </button>
        </div>
      )}
    </li>
  );
});

export interface ChatListProps {
  groups: ChatGroups;
  activeChatId: string | null;
  onSelectChat: (id: string) => void;
  onDeleteChat: (id: string) => void;
  onExportMarkdown?: (id: string) => void;
  onExportChat?: (id: string) => void;
}

const sameHeight = (a: number, b: number) => Math.abs(a - b) < 0.5;

// The conversation list, drawn in part: only the rows in view and a margin
// around them exist, between two spacers as high as the rows left out, so a
// history of thousands of chats costs what a screenful does.
// Skipped while an answer streams: the groups are kept when no row changes.
export const ChatList = memo(function ChatList({
  groups,
  activeChatId,
  onSelectChat,
  onDeleteChat,
  onExportMarkdown,
  onExportChat,
}: ChatListProps) {
  const listRef = useRef<HTMLElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  // Before the list is laid out, the window's height bounds what can show.
  const [viewHeight, setViewHeight] = useState(() => (typeof window === "undefined" ? 800 : window.innerHeight));
  const [heights, setHeights] = useState(ESTIMATED);

  const items = useMemo(() => layOut(groups), [groups]);
  const tops = useMemo(() => topsOf(items, heights), [items, heights]);
  const [from, to] = visibleRange(tops, scrollTop, viewHeight);

  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    let frame = 0;
    const read = () => {
      frame = 0;
      setScrollTop(list.scrollTop);
      // Nothing laid out (a list not shown yet): keep the estimate.
      if (list.clientHeight > 0) setViewHeight(list.clientHeight);
    };
    const onScroll = () => {
      frame ||= requestAnimationFrame(read);
    };
    read();
    list.addEventListener("scroll", onScroll, { passive: true });
    const resize = typeof ResizeObserver === "function" ? new ResizeObserver(onScroll) : null;
    resize?.observe(list);
    return () => {
      list.removeEventListener("scroll", onScroll);
      resize?.disconnect();
      if (frame) cancelAnimationFrame(frame);
    };
  }, []);

  // The heights the stylesheet gives, read once from what is drawn: reading
  // them makes the browser lay the page out there and then, which is not
  // worth doing on every redraw while an answer streams.
  const measured = useRef<Partial<Record<keyof ItemHeights, number>>>({});
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    const selectors: Record<keyof ItemHeights, string> = {
      row: ".sidebar-chat",
      label: ".sidebar-group-label:not(.sidebar-group-label-later)",
      laterLabel: ".sidebar-group-label-later",
    };
    let changed = false;
    const next = { ...heights };
    for (const kind of Object.keys(selectors) as (keyof ItemHeights)[]) {
      if (measured.current[kind] !== undefined) continue;
      const height = list.querySelector<HTMLElement>(selectors[kind])?.getBoundingClientRect().height ?? 0;
      // Nothing of this kind drawn, or not laid out (a list not shown yet).
      if (height <= 0) continue;
      measured.current[kind] = height;
      if (!sameHeight(height, heights[kind])) {
        next[kind] = height;
        changed = true;
      }
    }
    if (changed) setHeights(next);
  });

  // The drawn items, in their groups.
  const sections: { group: GroupKey; label: Item | null; rows: Chat[] }[] = [];
  for (let i = from; i < to; i++) {
    const item = items[i]!;
    let section = sections[sections.length - 1];
    if (!section || section.group !== item.group) {
      section = { group: item.group, label: null, rows: [] };
      sections.push(section);
    }
    if (item.kind === "label") section.label = item;
    else section.rows.push(item.chat);
  }

  return (
    <nav class="sidebar-list" ref={listRef}>
      <div class="sidebar-window" style={{ paddingTop: `${tops[from]}px`, paddingBottom: `${tops[items.length]! - tops[to]!}px` }}>
        {sections.map(({ group, label, rows }) => (
          <section class="sidebar-group" key={group} data-group={group}>
            {label?.kind === "label" && (
              <h3 class={label.later ? "sidebar-group-label sidebar-group-label-later" : "sidebar-group-label"}>
                {label.label}
              </h3>
            )}
            <ul>
              {rows.map((chat) => (
                <ChatRow
                  key={chat.id}
                  id={chat.id}
                  title={chat.title}
                  active={chat.id === activeChatId}
                  onSelectChat={onSelectChat}
                  onDeleteChat={onDeleteChat}
                  onExportMarkdown={onExportMarkdown}
                  onExportChat={onExportChat}
                />
              ))}
            </ul>
          </section>
        ))}
      </div>
    </nav>
  );
});
