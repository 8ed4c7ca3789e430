// The settings panel's stored preferences. Reads that fail give the defaults;
// writes that fail change nothing on screen.
import { StorageKeys } from "../../core/storage-keys";
import { readKey, writeKey } from "../../core/storage";

export type ThemeMode = "system" | "light" | "dark";

export function readThemeMode(): ThemeMode {
  const stored = readKey(StorageKeys.themeMode);
  return stored === "light" || stored === "dark" ? stored : "system";
}

export function writeThemeMode(mode: ThemeMode): void {
  writeKey(StorageKeys.themeMode, mode);
}
