// Alt+Space opens the spotlight overlay, but on many Linux desktops it never
// reaches the program: GNOME gives it to the window menu and KDE set-ups to
// their launcher. Ctrl+K, which neither binds, opens it too, everywhere, and
// on Linux the header names both.

export interface SpotlightKey {
  /** As the header shows it. */
  label: string;
  /** As the tooltip spells it. */
  spoken: string;
}

const ALT_SPACE: SpotlightKey = { label: "Alt+Space", spoken: "Alt + Space" };
const CTRL_K: SpotlightKey = { label: "Ctrl+K", spoken: "Ctrl + K" };

export function isSpotlightKey(e: KeyboardEvent): boolean {
  // Space by its place on the keyboard, whatever the layout calls it.
  if (e.altKey && e.code === "Space") return true;
  if (!e.ctrlKey || e.altKey || e.shiftKey || e.metaKey) return false;
  // A letter by what the layout prints on it; where the layout has no Latin
  // letters, by the key in the K position.
  return /^[a-z]$/i.test(e.key) ? e.key.toLowerCase() === "k" : e.code === "KeyK";
}

export function onLinux(userAgent: string = typeof navigator === "undefined" ? "" : navigator.userAgent): boolean {
  return /\bLinux\b/i.test(userAgent) && !/\bAndroid\b/i.test(userAgent);
}

export function spotlightKeys(linux: boolean = onLinux()): SpotlightKey[] {
  return linux ? [ALT_SPACE, CTRL_K] : [ALT_SPACE];
}
