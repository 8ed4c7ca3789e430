// The sidebar's date groups of the chat list.
import type { Chat } from "../../core/chat-store";

export interface ChatGroups {
  today: Chat[];
  yesterday: Chat[];
  previous7Days: Chat[];
  older: Chat[];
}

const DAY_MS = 86_400_000;

// Days are fixed 24-hour steps back from local midnight, so the day after a
// daylight-saving change "yesterday" is an hour off; input order is kept.
export function groupChatsByDate(chats: readonly Chat[], now: number = Date.now()): ChatGroups {
  const groupOf = dateGrouper(now);
  const groups: ChatGroups = { today: [], yesterday: [], previous7Days: [], older: [] };
  for (const chat of chats) groups[groupOf(chat)].push(chat);
  return groups;
}

// The date group of a chat, as `groupChatsByDate` places it for `now`.
export function dateGrouper(now: number = Date.now()): (chat: Chat) => keyof ChatGroups {
  const midnight = new Date(now);
  midnight.setHours(0, 0, 0, 0);
  const today = midnight.getTime();
  const yesterday = today - DAY_MS;
  const weekAgo = today - 7 * DAY_MS;
  return (chat) => {
    const key = chat.updatedAt || chat.createdAt;
    if (key >= today) return "today";
    if (key >= yesterday) return "yesterday";
    if (key >= weekAgo) return "previous7Days";
    return "older";
  };
}
