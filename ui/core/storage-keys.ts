// Every key this document keeps in the web view's local storage. Stored values
// outlive program versions: a key, once shipped, is never renamed.
export const StorageKeys = {
  // The whole chat list as one JSON array.
  chats: "orvane_desktop_chats_v1",
  // A stored chat list that could not be read is kept here (then under
  // ".2", ".3", ... for later ones) instead of being overwritten.
  unreadableChats: "orvane_desktop_chats_v1.unreadable",
  // The open chat's id, as plain text.
  activeChatId: "orvane_desktop_active_chat_id",
  // "light" or "dark".
  theme: "orvane-theme",
  // The accent colour, "#" and six hexadecimal digits.
  accentColor: "orvane-accent-color",
  // The settings panel's theme mode: "system", "light" or "dark".
  themeMode: "orvane-theme-mode",
} as const;
