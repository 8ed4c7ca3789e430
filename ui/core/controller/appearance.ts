import { StorageKeys } from "../storage-keys";
import { readKey, writeKey, type KeyValueStore } from "../storage";
import { DEFAULT_ACCENT, isAccentColor, type Theme } from "../theme";

export function readTheme(store: KeyValueStore | null): Theme {
  const stored = readKey(StorageKeys.theme, store);
  return stored === "dark" || stored === "light" ? stored : "light";
}

export function readAccent(store: KeyValueStore | null): string {
  const stored = readKey(StorageKeys.accentColor, store);
  return isAccentColor(stored) ? stored : DEFAULT_ACCENT;
}

// A preference that cannot be stored is simply not remembered.
export function storeTheme(theme: Theme, store: KeyValueStore | null): void {
  writeKey(StorageKeys.theme, theme, store);
}

export function storeAccent(color: string, store: KeyValueStore | null): void {
  writeKey(StorageKeys.accentColor, color, store);
}

// The style sheet's dark rules hang on the class or the attribute of an
// ancestor; marking both the root element and the body lets everything,
// including what is drawn outside the controller's element, switch at once.
export function markTheme(el: Element, theme: Theme): void {
  el.classList.add(theme);
  el.classList.remove(theme === "dark" ? "light" : "dark");
  el.setAttribute("data-theme", theme);
}

export function applyTheme(doc: Document, theme: Theme): void {
  markTheme(doc.documentElement, theme);
  markTheme(doc.body, theme);
  doc.body.style.backgroundColor = theme === "dark" ? "#09090b" : "#ffffff";
  doc.body.style.color = theme === "dark" ? "#f4f4f5" : "#18181b";
}

export function applyAccent(doc: Document, color: string): void {
  doc.documentElement.style.setProperty("--accent-color", color);
}
