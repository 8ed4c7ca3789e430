// Every key this document keeps in the web view's local storage. Stored values
// outlive program versions: a key, once shipped, is never renamed.
export const StorageKeys = {
  // The whole chat list as one JSON array, as kept before chats moved to the
  // chat database. Now only read, to copy it there once; never written.
  chats: "orvane_desktop_chats_v1",
  // The open chat's id, as plain text.
  activeChatId: "orvane_desktop_active_chat_id",
  // "light" or "dark".
  theme: "orvane-theme",
  // The accent colour, "#" and six hexadecimal digits.
  accentColor: "orvane-accent-color",
  // The settings panel's theme mode: "system", "light" or "dark".
  themeMode: "orvane-theme-mode",
  // "1" once the chats live in the chat database: from then on the old list
  // above is out of date, and is never shown in their place.
  chatsMoved: "orvane-chats-moved",
  // The inference settings and the system prompt, as one JSON object.
  chatSettings: "orvane-chat-settings",
  // "1" when chats started from now on use the user's documents, else "0".
  documentsForNewChats: "orvane-documents-new-chats",
  // The chats the user deleted lately, as a JSON list of { id, title, at }:
  // the daily backup names them, which is why it may hold fewer chats than
  // the one before.
  deletedChats: "orvane-deleted-chats",
} as const;
