import type { ComponentChildren } from "preact";
import { memo } from "preact/compat";
import type { AppState } from "./controller/state";
import { GearIcon, MoonIcon, PanelIcon, PlayIcon, SearchIcon, SunIcon } from "./icons";
import { spotlightKeys, type SpotlightKey } from "./spotlight-keys";

const SPOTLIGHT_KEYS = spotlightKeys();

// The fields of the state the header shows; it is drawn again when one changes.
const SHOWN_STATE = ["sidebarOpen", "view", "selectedModel", "engineOnline", "engineStarting", "theme"] as const;

export interface HeaderProps {
  state: Pick<AppState, (typeof SHOWN_STATE)[number]>;
  title: string;
  onToggleSidebar: () => void;
  onStartEngine: () => void;
  onToggleTheme: () => void;
  onOpenSettings: () => void;
  onBackToChat: () => void;
  onOpenSpotlight: () => void;
  /** The keys that open the spotlight overlay, as shown; by default those of this system. */
  spotlightKeys?: readonly SpotlightKey[];
  /** The memory gauge, placed at the right end by the root layout. */
  children?: ComponentChildren;
}

function HeaderBar({ state, title, children, spotlightKeys: keys = SPOTLIGHT_KEYS, ...on }: HeaderProps) {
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
        {state.engineOnline && !state.engineStarting ? (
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
          title={`Open Spotlight Bar (${keys.map((k) => k.spoken).join(" or ")})`}
          onClick={on.onOpenSpotlight}
        >
          <SearchIcon size={14} />
          {keys.map((k) => (
            <span key={k.label} class="header-spotlight-key">
              {k.label}
            </span>
          ))}
        </button>
        {children}
      </div>
    </header>
  );
}

// The header is handed the whole state, which a streaming answer replaces many
// times a second; it is drawn again only when what it shows changes.
function sameHeader(before: HeaderProps, after: HeaderProps): boolean {
  const keys = Object.keys(after) as (keyof HeaderProps)[];
  if (keys.length !== Object.keys(before).length) return false;
  return keys.every((key) =>
    key === "state" ? SHOWN_STATE.every((field) => before.state[field] === after.state[field]) : before[key] === after[key],
  );
}

export const Header = memo(HeaderBar, sameHeader);
