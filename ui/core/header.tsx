import type { ComponentChildren } from "preact";
import type { AppState } from "./controller/state";
import { GearIcon, MoonIcon, PanelIcon, PlayIcon, SearchIcon, SunIcon } from "./icons";

export interface HeaderProps {
  state: Pick<AppState, "sidebarOpen" | "view" | "selectedModel" | "engineOnline" | "engineStarting" | "theme">;
  title: string;
  onToggleSidebar: () => void;
  onStartEngine: () => void;
  onToggleTheme: () => void;
  onOpenSettings: () => void;
  onBackToChat: () => void;
  onOpenSpotlight: () => void;
  /** The memory gauge, placed at the right end by the root layout. */
  children?: ComponentChildren;
}

export function Header({ state, title, children, ...on }: HeaderProps) {
  const dark = state.theme === "dark";
  return (
    <header class="app-header">
      <div class="app-header-left">
        <button type="button" class="header-icon-button" title="Toggle Sidebar" onClick={on.onToggleSidebar}>
          <PanelIcon size={16} />
        </button>
        {!state.sidebarOpen && <img src="/icon.svg" alt="" width={16} height={16} class="header-mark invert-on-dark" />}
        <span class="header-title">{title}</span>
        <span class="header-badge">{state.selectedModel}</span>
      </div>
      <div class="app-header-right">
        {state.engineOnline ? (
          <span class="header-engine-active">engine: active</span>
        ) : (
          <button
            type="button"
            class="header-engine-start"
            title="Start Orvane local engine daemon"
            disabled={state.engineStarting}
            onClick={on.onStartEngine}
          >
            <PlayIcon size={12} />
            <span>{state.engineStarting ? "starting..." : "start engine"}</span>
          </button>
        )}
        <button
          type="button"
          class="header-icon-button"
          title={`Switch to ${dark ? "Light" : "Dark"} Mode`}
          onClick={on.onToggleTheme}
        >
          {dark ? <SunIcon size={16} /> : <MoonIcon size={16} />}
        </button>
        <button type="button" class="header-icon-button" title="Settings" onClick={on.onOpenSettings}>
          <GearIcon size={16} />
        </button>
        {state.view === "models" && (
          <button type="button" class="header-text-button" onClick={on.onBackToChat}>
            Chat
          </button>
        )}
        <button
          type="button"
          class="header-text-button header-spotlight"
          title="Open Spotlight Bar (Alt + Space)"
          onClick={on.onOpenSpotlight}
        >
          <SearchIcon size={14} />
          <span>Alt+Space</span>
        </button>
        {children}
      </div>
    </header>
  );
}
