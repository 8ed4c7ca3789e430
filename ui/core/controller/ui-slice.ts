import type { Store } from "./store";
import type { Theme } from "../theme";
import type { AppState } from "./state";

// Flags and values that only change what is shown.
export function createUiSlice(store: Store<AppState>, onModelChanged: (model: string) => void) {
  const flip = (key: "sidebarOpen" | "spotlightOpen" | "settingsOpen") => () =>
    store.set((s) => ({ [key]: !s[key] }));
  return {
    setInput: (input: string) => store.set({ input }),
    // An explicit choice, even of the model already selected: from now on
    // the model the engine serves is no longer taken as the choice.
    onSelectModel: (id: string) => onModelChanged(id),
    onOpenModels: () => store.set({ view: "models" }),
    onBackToChat: () => store.set({ view: "chat" }),
    onToggleTheme: () => store.set((s) => ({ theme: (s.theme === "light" ? "dark" : "light") as Theme })),
    onSelectAccent: (accentColor: string) => store.set({ accentColor }),
    onToggleSidebar: flip("sidebarOpen"),
    onOpenSettings: () => store.set({ settingsOpen: true }),
    onCloseSettings: () => store.set({ settingsOpen: false }),
    onOpenSpotlight: () => store.set({ spotlightOpen: true }),
    onCloseSpotlight: () => store.set({ spotlightOpen: false }),
    onToggleSpotlight: flip("spotlightOpen"),
  };
}
