export type Theme = "light" | "dark";

export interface AccentColor {
  name: string;
  color: string;
}

export const DEFAULT_ACCENT = "#10b981";

/** The accent colours offered by the settings panel, in the order shown. */
export const accentColors: readonly AccentColor[] = [
  { name: "Emerald", color: DEFAULT_ACCENT },
  { name: "Blue", color: "#3b82f6" },
  { name: "Cyan", color: "#06b6d4" },
  { name: "Coral", color: "#f97316" },
  { name: "Purple", color: "#a855f7" },
  { name: "Dark", color: "#334155" },
];

// The accent ends up in style properties, so only a plain colour is taken.
export function isAccentColor(value: unknown): value is string {
  return typeof value === "string" && /^#[0-9a-fA-F]{6}$/.test(value);
}
