import { useEffect, useRef, useState } from "preact/hooks";
import type { ComponentChildren } from "preact";
import { callHost, inHost } from "../core/bridge/host";
import { accentColors, DEFAULT_ACCENT, type Theme } from "../core/theme";
import { links, supportAddress } from "./links";
import { copyTextWithFallback } from "../core/clipboard";
import { openLink } from "../core/open-link";
import {
  ArrowLeftIcon,
  BellIcon,
  BoxIcon,
  BubbleIcon,
  CheckIcon,
  ChevronRightIcon,
  CloseIcon,
  CopyIcon,
  DocumentIcon,
  ExternalIcon,
  FolderIcon,
  HelpIcon,
  MoonIcon,
  ShareIcon,
  ShieldIcon,
  SlidersIcon,
  StarIcon,
} from "../core/icons";
import {
  readAccentColor,
  readThemeMode,
  writeAccentColor,
  writeThemeMode,
  type ThemeMode,
} from "./settings-storage";
import "./settings-panel.css";

type Page = "main" | "theme" | "inference" | "support";

export interface SettingsPanelProps {
  isOpen: boolean;
  onClose: () => void;
  theme: Theme;
  onToggleTheme: () => void;
  onOpenModels?: () => void;
  accentColor?: string;
  onSelectAccent?: (color: string) => void;
}

const MARK_MS = 2500;
const FALLBACK_THREADS_MAX = 16;
const shareTitle = "Orvane - 100% Private On-Device AI";
const shareLead = "Check out Orvane - 100% Private On-Device AI";

const titles: Record<Page, string> = {
  main: "Settings",
  theme: "Theme & Appearance",
  inference: "Inference settings",
  support: "Belvora Support",
};

const modeNames: Record<ThemeMode, string> = { system: "System default", light: "Light", dark: "Dark" };

/** The threads value the panel proposes for a machine: half its processors, at least two. */
export function threadsFor(cpuCount: number): number {
  return Math.max(2, Math.floor(cpuCount / 2));
}

interface SystemRamSnapshot {
  cpu_count?: unknown;
}

/** A two-and-a-half-second mark that restarts when set again. */
function useMark(): [boolean, () => void] {
  const [on, setOn] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  const raise = () => {
    setOn(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setOn(false), MARK_MS);
  };
  return [on, raise];
}

function prefersDark(): boolean {
  try {
    return window.matchMedia("(prefers-color-scheme: dark)").matches;
  } catch {
    return false;
  }
}

export function SettingsPanel({
  isOpen,
  onClose,
  theme,
  onToggleTheme,
  onOpenModels,
  accentColor = DEFAULT_ACCENT,
  onSelectAccent,
}: SettingsPanelProps) {
  const [page, setPage] = useState<Page>("main");
  const [mode, setMode] = useState<ThemeMode>(readThemeMode);
  const [accent, setAccent] = useState(() => readAccentColor() ?? accentColor);
  const [notifications, setNotifications] = useState(true);
  const [contextWindow, setContextWindow] = useState(4096);
  const [temperature, setTemperature] = useState(0.7);
  const [threads, setThreads] = useState(4);
  const [folder, setFolder] = useState("~/.orvane/models");
  const [cpuCount, setCpuCount] = useState(0);
  const [shareMarked, markShare] = useMark();
  const [addressMarked, markAddress] = useMark();

  useEffect(() => {
    if (!isOpen) {
      setPage("main");
      return;
    }
    if (!inHost()) return;
    void (async () => {
      try {
        const path = await callHost<unknown>("get_models_directory");
        if (typeof path === "string" && path !== "") setFolder(path);
        const ram = await callHost<SystemRamSnapshot>("get_system_ram");
        const count = typeof ram?.cpu_count === "number" && Number.isFinite(ram.cpu_count) ? ram.cpu_count : 0;
        setCpuCount(count);
        if (count !== 0) setThreads(threadsFor(count));
      } catch {
        // The panel keeps what it showed; nothing to report.
      }
    })();
  }, [isOpen]);

  if (!isOpen) return null;

  const chooseMode = (next: ThemeMode) => {
    setMode(next);
    writeThemeMode(next);
    // Applied once, now: a later change of the system's preference switches nothing.
    const wanted: Theme = next === "system" ? (prefersDark() ? "dark" : "light") : next;
    if (theme !== wanted) onToggleTheme();
  };

  const chooseAccent = (color: string) => {
    setAccent(color);
    onSelectAccent?.(color);
    document.documentElement.style.setProperty("--accent-color", color);
    writeAccentColor(color);
  };

  const share = async () => {
    if (typeof navigator.share === "function") {
      try {
        await navigator.share({ title: shareTitle, text: shareLead, url: links.storeListing });
        return;
      } catch {
        // Cancelled or refused: the clipboard carries the link instead.
      }
    }
    copyTextWithFallback(`${shareLead}: ${links.storeListing}`);
    markShare();
  };

  const copyAddress = () => {
    copyTextWithFallback(supportAddress);
    markAddress();
  };

  const openFolder = () => {
    if (!inHost()) return;
    callHost("open_models_folder").catch((error) => console.error("Failed to open folder:", error));
  };

  const threadsMax = cpuCount > 0 ? cpuCount : FALLBACK_THREADS_MAX;

  return (
    <div class="settings-backdrop">
      <div class="settings-card" role="dialog" aria-modal="true" aria-label={titles[page]}>
        <div class="settings-head">
          {page !== "main" && (
            <button type="button" class="settings-head-button" aria-label="Back" onClick={() => setPage("main")}>
              <ArrowLeftIcon />
            </button>
          )}
          <h2 class="settings-title">{titles[page]}</h2>
          <button type="button" class="settings-head-button settings-close" aria-label="Close" onClick={() => onClose()}>
            <CloseIcon />
          </button>
        </div>
        <div class="settings-body">
          {page === "main" && (
            <>
              <div class="settings-group">
                <Row
                  icon={<BoxIcon />}
                  label="Local models"
                  onClick={() => {
                    onClose();
                    onOpenModels?.();
                  }}
                />
                <Row icon={<SlidersIcon />} label="Inference settings" onClick={() => setPage("inference")} />
                <Row
                  icon={<BellIcon />}
                  label="Notifications"
                  value={notifications ? "On" : "Off"}
                  onClick={() => setNotifications((on) => !on)}
                />
              </div>
              <div class="settings-group">
                <Row icon={<MoonIcon />} label="Theme" value={modeNames[mode]} onClick={() => setPage("theme")} />
                <Row
                  icon={<ShareIcon />}
                  label="Share the app"
                  end={
                    shareMarked ? (
                      <span class="settings-copied">
                        <CheckIcon size={14} /> Copied Link
                      </span>
                    ) : undefined
                  }
                  onClick={() => void share()}
                />
                <Row icon={<StarIcon />} label="Rate us" onClick={() => void openLink(links.storeListing)} />
                <Row
                  icon={<span class="settings-letter">𝕏</span>}
                  label="Follow Belvora on X"
                  external
                  onClick={() => void openLink(links.xProfile)}
                />
                <Row
                  icon={<BubbleIcon />}
                  label="Join Discord"
                  external
                  onClick={() => void openLink(links.discordInvite)}
                />
              </div>
              <div class="settings-group">
                <Row
                  icon={<HelpIcon />}
                  label="Support"
                  value={<span class="settings-mono">{supportAddress}</span>}
                  onClick={() => setPage("support")}
                />
                <Row icon={<DocumentIcon />} label="Terms" external onClick={() => void openLink(links.terms)} />
                <Row icon={<ShieldIcon />} label="Privacy" external onClick={() => void openLink(links.privacy)} />
              </div>
            </>
          )}

          {page === "theme" && (
            <>
              <div class="settings-section-label">Mode</div>
              <div class="settings-group">
                {(["system", "light", "dark"] as const).map((m) => (
                  <button key={m} type="button" class="settings-row" aria-pressed={mode === m} onClick={() => chooseMode(m)}>
                    <span class="settings-row-label">{modeNames[m]}</span>
                    {mode === m && (
                      <span class="settings-green-check" data-testid="mode-check">
                        <CheckIcon />
                      </span>
                    )}
                  </button>
                ))}
              </div>
              <div class="settings-section-label">Accent Color</div>
              <div class="settings-swatches">
                {accentColors.map(({ name, color }) => (
                  <button
                    key={color}
                    type="button"
                    class="settings-swatch"
                    title={name}
                    aria-label={name}
                    aria-pressed={accent === color}
                    style={{ backgroundColor: color }}
                    onClick={() => chooseAccent(color)}
                  >
                    {accent === color && <CheckIcon size={16} />}
                  </button>
                ))}
              </div>
              <button type="button" class="settings-dark-button" onClick={() => setPage("main")}>
                Done
              </button>
            </>
          )}

          {page === "inference" && (
            <>
              <div class="settings-field">
                <div class="settings-field-head">
                  <span>Context Window (Tokens)</span>
                </div>
                <div class="settings-context-choices">
                  {[2048, 4096, 8192].map((size) => (
                    <button
                      key={size}
                      type="button"
                      class={contextWindow === size ? "settings-choice settings-choice-on" : "settings-choice"}
                      aria-pressed={contextWindow === size}
                      onClick={() => setContextWindow(size)}
                    >
                      {size}
                    </button>
                  ))}
                </div>
              </div>
              <label class="settings-field">
                <div class="settings-field-head">
                  <span>Temperature</span>
                  <span class="settings-mono" data-testid="temperature-value">
                    {temperature.toFixed(2)}
                  </span>
                </div>
                <input
                  type="range"
                  min={0}
                  max={1.5}
                  step={0.05}
                  value={temperature}
                  aria-label="Temperature"
                  onInput={(e) => setTemperature(Number(e.currentTarget.value))}
                />
              </label>
              <label class="settings-field">
                <div class="settings-field-head">
                  <span>CPU Threads</span>
                  <span class="settings-mono" data-testid="threads-value">
                    {threads} cores
                  </span>
                </div>
                <input
                  type="range"
                  min={1}
                  max={threadsMax}
                  step={1}
                  value={threads}
                  aria-label="CPU Threads"
                  onInput={(e) => setThreads(Number(e.currentTarget.value))}
                />
              </label>
              <div class="settings-storage">
                <div class="settings-field-head">
                  <span>Storage Directory:</span>
                  <button type="button" class="settings-link-button" onClick={openFolder}>
                    <FolderIcon size={14} /> Open Folder
                  </button>
                </div>
                <div class="settings-path selectable" data-testid="settings-folder">
                  {folder}
                </div>
              </div>
              <button type="button" class="settings-dark-button" onClick={() => setPage("main")}>
                Save &amp; Return
              </button>
            </>
          )}

          {page === "support" && (
            <>
              <div class="settings-support-box">
                <h3 class="settings-support-heading">Belvora Edge &amp; Orvane Helpdesk</h3>
                <p class="settings-support-text">
                  Have questions, model requests, or technical issues with offline inference? Reach out directly to
                  our team.
                </p>
                <div class="settings-address-row">
                  <span class="settings-mono selectable">{supportAddress}</span>
                  <button type="button" class="settings-small-button" onClick={copyAddress}>
                    {addressMarked ? (
                      <>
                        <CheckIcon size={12} /> Copied
                      </>
                    ) : (
                      <>
                        <CopyIcon size={12} /> Copy
                      </>
                    )}
                  </button>
                </div>
                <button
                  type="button"
                  class="settings-dark-button"
                  onClick={() => void openLink(`mailto:${supportAddress}`)}
                >
                  Send Email to {supportAddress} <ExternalIcon size={14} />
                </button>
              </div>
              <button type="button" class="settings-outline-button" onClick={() => setPage("main")}>
                Back to Settings
              </button>
            </>
          )}
        </div>
      </div>
    </div>
  );
}

interface RowProps {
  icon: ComponentChildren;
  label: string;
  value?: ComponentChildren;
  /** Replaces value and chevron, as the share row's mark does. */
  end?: ComponentChildren;
  external?: boolean;
  onClick: () => void;
}

function Row({ icon, label, value, end, external = false, onClick }: RowProps) {
  return (
    <button type="button" class="settings-row" onClick={onClick}>
      <span class="settings-row-icon">{icon}</span>
      <span class="settings-row-label">{label}</span>
      <span class="settings-row-end">
        {end ?? (
          <>
            {value !== undefined && <span class="settings-row-value">{value}</span>}
            {external ? <ExternalIcon size={14} /> : <ChevronRightIcon size={14} />}
          </>
        )}
      </span>
    </button>
  );
}
