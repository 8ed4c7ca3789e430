export interface AccentColor {
  name: string;
  color: string;
}

export const defaultAccentColor = "#10b981";

/** The accent colours offered by the settings panel, in the order shown. */
export const accentColors: readonly AccentColor[] = [
  { name: "Emerald", color: "#10b981" },
  { name: "Blue", color: "#3b82f6" },
  { name: "Cyan", color: "#06b6d4" },
  { name: "Coral", color: "#f97316" },
  { name: "Purple", color: "#a855f7" },
  { name: "Dark", color: "#334155" },
];

export function isAccentColor(value: unknown): value is string {
  return typeof value === "string" && /^#[0-9a-fA-F]{6}$/.test(value);
}
