import { useEffect, useRef, useState } from "preact/hooks";
import { getModelsDirectory, getSystemRam, openModelsFolder } from "../../core/bridge/commands";
import { inHost } from "../../core/bridge/host";
import { copyTextWithFallback } from "../../core/clipboard";
import { ArrowLeftIcon, CloseIcon } from "../../core/icons";
import { DEFAULT_ACCENT, type Theme } from "../../core/theme";
import { links, supportAddress } from "./links";
import {
  InferencePage,
  MainPage,
  SupportPage,
  ThemePage,
  type SettingsPage,
} from "./settings-pages";
import { readThemeMode, writeThemeMode, type ThemeMode } from "./settings-storage";
import { startArgs, startDiffers, type ChatSettings, type StartArgs } from "../../core/controller/chat-settings";
import { STARTING_FOLDER } from "../../core/controller/models-slice";
import type { WorkersSlice } from "../../core/controller/workers-slice";
import { createMemorySlice, type MemorySlice } from "../../core/controller/memory-slice";
import { useSliceState } from "../../core/controller/use-controller";
import type { ChatFilesSlice } from "../../core/controller/chat-files-slice";
import { ChatsPage } from "./chats-page";
import "./settings-panel.css";

export interface SettingsPanelProps {
  isOpen: boolean;
  onClose: () => void;
  theme: Theme;
  onToggleTheme: () => void;
  onOpenModels?: () => void;
  accentColor?: string;
  onSelectAccent?: (color: string) => void;
  settings: ChatSettings;
  onChangeSettings: (change: Partial<ChatSettings>) => void;
  // What the engine was last started with by this window, if it was.
  engineStartedWith: StartArgs | null;
  // The other computers that lend the engine their memory.
  workers?: WorkersSlice;
  // This computer's memory and GPUs, for the choice of processor.
  memory?: MemorySlice;
  // Exports, imports and backups of the chats.
  chatFiles?: ChatFilesSlice;
}

// Without a memory slice no GPU is known: one that is never watched.
const noMemory = createMemorySlice().store;

const MARK_MS = 2500;
const FALLBACK_THREADS_MAX = 16;
const shareTitle = "Orvane - 100% Private On-Device AI";
const shareLead = "Check out Orvane - 100% Private On-Device AI";

const titles: Record<SettingsPage, string> = {
  main: "Settings",
  theme: "Theme & Appearance",
  inference: "Inference settings",
  support: "Belvora Support",
  chats: "Your chats",
};

/** The threads value the panel proposes for a machine: half its processors, at least two. */
export function threadsFor(cpuCount: number): number {
  return Math.max(2, Math.floor(cpuCount / 2));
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
  settings,
  onChangeSettings,
  engineStartedWith,
  workers,
  memory,
  chatFiles,
}: SettingsPanelProps) {
  const gpus = useSliceState(memory?.store ?? noMemory).gpus;
  const [page, setPage] = useState<SettingsPage>("main");
  const [mode, setMode] = useState<ThemeMode>(readThemeMode);
  const [folder, setFolder] = useState(STARTING_FOLDER);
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
        const path = await getModelsDirectory();
        if (typeof path === "string" && path !== "") setFolder(path);
        const ram = await getSystemRam();
        const count = typeof ram?.cpu_count === "number" && Number.isFinite(ram.cpu_count) ? ram.cpu_count : 0;
        setCpuCount(count);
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

  // The controller applies and stores it.
  const chooseAccent = (color: string) => onSelectAccent?.(color);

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
    openModelsFolder().catch((error) => console.error("Failed to open folder:", error));
  };

  const back = () => setPage("main");
  const threadsMax = cpuCount > 0 ? cpuCount : FALLBACK_THREADS_MAX;
  const wanted = startArgs(settings);
  const restartPending = startDiffers(wanted, engineStartedWith);

  return (
    <div class="settings-backdrop">
      <div class="settings-card" role="dialog" aria-modal="true" aria-label={titles[page]}>
        <div class="settings-head">
          {page !== "main" && (
            <button type="button" class="settings-head-button" aria-label="Back" onClick={back}>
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
            <MainPage
              mode={mode}
              notifications={settings.notifications}
              shareMarked={shareMarked}
              onOpen={setPage}
              onOpenModels={() => {
                onClose();
                onOpenModels?.();
              }}
              onToggleNotifications={() => onChangeSettings({ notifications: !settings.notifications })}
              onShare={() => void share()}
            />
          )}
          {page === "theme" && (
            <ThemePage
              mode={mode}
              accent={accentColor}
              onChooseMode={chooseMode}
              onChooseAccent={chooseAccent}
              onDone={back}
            />
          )}
          {page === "inference" && (
            <InferencePage
              settings={settings}
              threadsMax={threadsMax}
              threadsProposed={threadsFor(cpuCount > 0 ? cpuCount : FALLBACK_THREADS_MAX / 2)}
              restartPending={restartPending}
              gpus={gpus}
              folder={folder}
              workers={workers}
              onChange={onChangeSettings}
              onOpenFolder={openFolder}
              onDone={back}
            />
          )}
          {page === "chats" && chatFiles && <ChatsPage chatFiles={chatFiles} />}
          {page === "support" && (
            <SupportPage addressMarked={addressMarked} onCopyAddress={copyAddress} onBack={back} />
          )}
        </div>
      </div>
    </div>
  );
}
