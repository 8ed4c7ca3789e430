// The settings panel's stored preferences. Reads that fail give the defaults;
// writes that fail change nothing on screen.
import { StorageKeys } from "../core/storage-keys";
import { readKey, writeKey } from "../core/storage";
import { isAccentColor } from "../core/theme";

export type ThemeMode = "system" | "light" | "dark";

export function readThemeMode(): ThemeMode {
  const stored = readKey(StorageKeys.themeMode);
  return stored === "light" || stored === "dark" ? stored : "system";
}

export function writeThemeMode(mode: ThemeMode): void {
  writeKey(StorageKeys.themeMode, mode);
}

/** The stored accent colour, or null when none is stored or it is not a colour. */
export function readAccentColor(): string | null {
  const stored = readKey(StorageKeys.accentColor);
  return isAccentColor(stored) ? stored : null;
}

export function writeAccentColor(color: string): void {
  writeKey(StorageKeys.accentColor, color);
}
