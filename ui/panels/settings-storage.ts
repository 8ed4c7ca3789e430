// The settings panel's stored preferences. Storage may be missing or refuse
// access; reads then give the defaults and writes change nothing.
import { isAccentColor } from "./accent-colors";

export type ThemeMode = "system" | "light" | "dark";

export const themeModeKey = "orvane-theme-mode";
export const accentColorKey = "orvane-accent-color";

function read(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function write(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // A preference that cannot be stored is simply not remembered.
  }
}

export function readThemeMode(): ThemeMode {
  const stored = read(themeModeKey);
  return stored === "light" || stored === "dark" ? stored : "system";
}

export function writeThemeMode(mode: ThemeMode): void {
  write(themeModeKey, mode);
}

/** The stored accent colour, or null when none is stored or it is not a colour. */
export function readAccentColor(): string | null {
  const stored = read(accentColorKey);
  return isAccentColor(stored) ? stored : null;
}

export function writeAccentColor(color: string): void {
  write(accentColorKey, color);
}
