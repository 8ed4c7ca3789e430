import type { ComponentChildren } from "preact";
import { accentColors } from "../../core/theme";
import { openLink } from "../../core/open-link";
import {
  BellIcon,
  BoxIcon,
  BubbleIcon,
  CheckIcon,
  ChevronRightIcon,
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
} from "../../core/icons";
import { links, supportAddress } from "./links";
import type { ThemeMode } from "./settings-storage";
import type { WorkersSlice } from "../../core/controller/workers-slice";
import { WorkersSection } from "./workers-section";
import {
  GPU_LAYERS_RANGE,
  MAX_TOKENS_RANGE,
  PROCESSOR_ONLY,
  TEMPERATURE_RANGE,
  type ChatSettings,
  type ContextMemory,
} from "../../core/controller/chat-settings";
import type { Gpu } from "../../core/bridge/commands";

// The settings panel's pages. Each draws what it is given; the panel keeps
// the values, so that they outlast a visit to another page.

export type SettingsPage = "main" | "theme" | "inference" | "support" | "chats";

const modeNames: Record<ThemeMode, string> = { system: "System default", light: "Light", dark: "Dark" };

export interface MainPageProps {
  mode: ThemeMode;
  notifications: boolean;
  shareMarked: boolean;
  onOpen: (page: SettingsPage) => void;
  onOpenModels: () => void;
  onToggleNotifications: () => void;
  onShare: () => void;
}

export function MainPage({
  mode,
  notifications,
  shareMarked,
  onOpen,
  onOpenModels,
  onToggleNotifications,
  onShare,
}: MainPageProps) {
  return (
    <>
      <div class="settings-group">
        <Row icon={<BoxIcon />} label="Local models" onClick={onOpenModels} />
        <Row icon={<SlidersIcon />} label="Inference settings" onClick={() => onOpen("inference")} />
        <Row icon={<FolderIcon />} label="Your chats" value="Export, import, backups" onClick={() => onOpen("chats")} />
        <Row
          icon={<BellIcon />}
          label="Notifications"
          value={notifications ? "On" : "Off"}
          onClick={onToggleNotifications}
        />
      </div>
      <div class="settings-group">
        <Row icon={<MoonIcon />} label="Theme" value={modeNames[mode]} onClick={() => onOpen("theme")} />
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
          onClick={onShare}
        />
        <Row icon={<StarIcon />} label="Rate us" onClick={() => void openLink(links.storeListing)} />
        <Row
          icon={<span class="settings-letter">𝕏</span>}
          label="Follow Belvora on X"
          external
          onClick={() => void openLink(links.xProfile)}
        />
        <Row icon={<BubbleIcon />} label="Join Discord" external onClick={() => void openLink(links.discordInvite)} />
      </div>
      <div class="settings-group">
        <Row
          icon={<HelpIcon />}
          label="Support"
          value={<span class="settings-mono">{supportAddress}</span>}
          onClick={() => onOpen("support")}
        />
        <Row icon={<DocumentIcon />} label="Terms" external onClick={() => void openLink(links.terms)} />
        <Row icon={<ShieldIcon />} label="Privacy" external onClick={() => void openLink(links.privacy)} />
      </div>
    </>
  );
}

export interface ThemePageProps {
  mode: ThemeMode;
  accent: string;
  onChooseMode: (mode: ThemeMode) => void;
  onChooseAccent: (color: string) => void;
  onDone: () => void;
}

export function ThemePage({ mode, accent, onChooseMode, onChooseAccent, onDone }: ThemePageProps) {
  return (
    <>
      <div class="settings-section-label">Mode</div>
      <div class="settings-group">
        {(["system", "light", "dark"] as const).map((m) => (
          <button key={m} type="button" class="settings-row" aria-pressed={mode === m} onClick={() => onChooseMode(m)}>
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
            onClick={() => onChooseAccent(color)}
          >
            {accent === color && <CheckIcon size={16} />}
          </button>
        ))}
      </div>
      <button type="button" class="settings-dark-button" onClick={onDone}>
        Done
      </button>
    </>
  );
}

export interface InferencePageProps {
  settings: ChatSettings;
  // The processors, to propose a thread count and bound the slider.
  threadsMax: number;
  threadsProposed: number;
  // The start settings differ from what the engine was started with.
  restartPending: boolean;
  // The GPUs the host lists; null or absent until it has said.
  gpus?: readonly Gpu[] | null;
  folder: string;
  // The other computers; the section is left out without them.
  workers?: WorkersSlice;
  onChange: (change: Partial<ChatSettings>) => void;
  onOpenFolder: () => void;
  onDone: () => void;
}

const CONTEXT_CHOICES: readonly Choice<number | null>[] = [
  { value: null, label: "Auto", title: "As large as the model and this computer's memory allow" },
  ...[2048, 4096, 8192].map((size) => ({ value: size, label: String(size) })),
];

const CONTEXT_MEMORY_CHOICES: readonly Choice<ContextMemory>[] = [
  { value: "full", label: "Full precision" },
  { value: "compact", label: "Compact (8-bit)" },
];

// The slider's end; the engine takes up to 999, more than any model here has.
const GPU_LAYERS_SLIDER_MAX = 128;

interface Choice<T> {
  value: T;
  label: string;
  title?: string;
}

// Auto, each GPU the host lists, a GPU chosen earlier that is not there now,
// and the processor alone.
function processorChoices(gpus: readonly Gpu[], chosen: string | null): Choice<string | null>[] {
  const choices: Choice<string | null>[] = [{ value: null, label: "Auto" }];
  for (const gpu of gpus) choices.push({ value: gpu.name, label: gpu.name });
  if (chosen !== null && chosen !== PROCESSOR_ONLY && !gpus.some((g) => g.name === chosen)) {
    choices.push({ value: chosen, label: `${chosen} (not found)` });
  }
  choices.push({ value: PROCESSOR_ONLY, label: "Processor only" });
  return choices;
}

function ChoiceField<T>(props: {
  label: string;
  title?: string;
  choices: readonly Choice<T>[];
  value: T;
  onChoose: (value: T) => void;
}) {
  return (
    <div class="settings-field" role="group" aria-label={props.label} title={props.title}>
      <div class="settings-field-head">
        <span>{props.label}</span>
      </div>
      <div class="settings-context-choices">
        {props.choices.map((choice) => (
          <button
            key={String(choice.value)}
            type="button"
            class={props.value === choice.value ? "settings-choice settings-choice-on" : "settings-choice"}
            aria-pressed={props.value === choice.value}
            title={choice.title}
            onClick={() => props.onChoose(choice.value)}
          >
            {choice.label}
          </button>
        ))}
      </div>
    </div>
  );
}

export function InferencePage(props: InferencePageProps) {
  const { settings, threadsMax, folder, onChange, onOpenFolder, onDone } = props;
  const threads = settings.threads ?? Math.min(props.threadsProposed, threadsMax);
  return (
    <>
      <ChoiceField
        label="Context Window (Tokens)"
        choices={CONTEXT_CHOICES}
        value={settings.contextWindow}
        onChoose={(contextWindow) => onChange({ contextWindow })}
      />
      <RangeField
        label="Temperature"
        shown={settings.temperature.toFixed(2)}
        testId="temperature-value"
        min={TEMPERATURE_RANGE.min}
        max={TEMPERATURE_RANGE.max}
        step={0.05}
        value={settings.temperature}
        onInput={(temperature) => onChange({ temperature })}
      />
      <RangeField
        label="Answer Length (Tokens)"
        shown={String(settings.maxTokens)}
        testId="max-tokens-value"
        min={MAX_TOKENS_RANGE.min}
        max={MAX_TOKENS_RANGE.max}
        step={256}
        value={settings.maxTokens}
        onInput={(maxTokens) => onChange({ maxTokens })}
      />
      <AutoRangeField
        label="CPU Threads"
        shown={(n) => `${n} cores`}
        testId="threads-value"
        max={threadsMax}
        min={1}
        value={settings.threads}
        idle={threads}
        autoLabel="Let the engine choose the threads"
        onChange={(n) => onChange({ threads: n })}
      />
      <ChoiceField
        label="Context memory"
        title="Compact keeps the context in 8 bits: about half the memory, for a longer context or a larger model"
        choices={CONTEXT_MEMORY_CHOICES}
        value={settings.contextMemory}
        onChoose={(contextMemory) => onChange({ contextMemory })}
      />
      <ChoiceField
        label="Processor"
        title="Where the model runs: Auto puts it on the GPU with the most free memory"
        choices={processorChoices(props.gpus ?? [], settings.device)}
        value={settings.device}
        onChoose={(device) => onChange({ device })}
      />
      <AutoRangeField
        label="GPU Layers"
        shown={(n) => `${n} layers`}
        testId="gpu-layers-value"
        min={GPU_LAYERS_RANGE.min}
        max={GPU_LAYERS_SLIDER_MAX}
        value={settings.gpuLayers}
        idle={GPU_LAYERS_SLIDER_MAX}
        autoLabel="Let the engine choose the GPU layers"
        onChange={(gpuLayers) => onChange({ gpuLayers })}
      />
      {props.restartPending && (
        <p class="settings-note" role="status">
          The engine takes the context window, threads, context memory and processor when it next starts.
        </p>
      )}
      <label class="settings-field">
        <div class="settings-field-head">
          <span>System prompt</span>
        </div>
        <textarea
          class="settings-system-prompt"
          rows={3}
          placeholder="Instructions the model follows in every chat (optional)"
          value={settings.systemPrompt}
          onInput={(e) => onChange({ systemPrompt: e.currentTarget.value })}
        />
      </label>
      {props.workers && <WorkersSection workers={props.workers} />}
      <div class="settings-storage">
        <div class="settings-field-head">
          <span>Storage Directory:</span>
          <button type="button" class="settings-link-button" onClick={onOpenFolder}>
            <FolderIcon size={14} /> Open Folder
          </button>
        </div>
        <div class="settings-path selectable" data-testid="settings-folder">
          {folder}
        </div>
      </div>
      <button type="button" class="settings-dark-button" onClick={onDone}>
        Save &amp; Return
      </button>
    </>
  );
}

interface RangeFieldProps {
  children?: ComponentChildren;
  label: string;
  shown: string;
  testId: string;
  min: number;
  max: number;
  step: number;
  value: number;
  onInput: (value: number) => void;
}

// A whole number the engine chooses until the user sets one ("Auto"); the
// slider rests at `idle` meanwhile.
function AutoRangeField(props: {
  label: string;
  shown: (value: number) => string;
  testId: string;
  min: number;
  max: number;
  value: number | null;
  idle: number;
  autoLabel: string;
  onChange: (value: number | null) => void;
}) {
  const { value, onChange } = props;
  return (
    <RangeField
      label={props.label}
      shown={value === null ? "Auto" : props.shown(value)}
      testId={props.testId}
      min={props.min}
      max={props.max}
      step={1}
      value={value ?? props.idle}
      onInput={onChange}
    >
      {value !== null && (
        <button type="button" class="settings-link-button" aria-label={props.autoLabel} onClick={() => onChange(null)}>
          Auto
        </button>
      )}
    </RangeField>
  );
}

function RangeField({ label, shown, testId, min, max, step, value, onInput, children }: RangeFieldProps) {
  return (
    <label class="settings-field">
      <div class="settings-field-head">
        <span>{label}</span>
        <span class="settings-field-end">
          {children}
          <span class="settings-mono" data-testid={testId}>
            {shown}
          </span>
        </span>
      </div>
      <input
        type="range"
        min={min}
        max={max}
        step={step}
        value={value}
        aria-label={label}
        onInput={(e) => onInput(Number(e.currentTarget.value))}
      />
    </label>
  );
}

export interface SupportPageProps {
  addressMarked: boolean;
  onCopyAddress: () => void;
  onBack: () => void;
}

export function SupportPage({ addressMarked, onCopyAddress, onBack }: SupportPageProps) {
  return (
    <>
      <div class="settings-support-box">
        <h3 class="settings-support-heading">Belvora Edge &amp; Orvane Helpdesk</h3>
        <p class="settings-support-text">
          Have questions, model requests, or technical issues with offline inference? Reach out directly to our team.
        </p>
        <div class="settings-address-row">
          <span class="settings-mono selectable">{supportAddress}</span>
          <button type="button" class="settings-small-button" onClick={onCopyAddress}>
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
        <button type="button" class="settings-dark-button" onClick={() => void openLink(`mailto:${supportAddress}`)}>
          Send Email to {supportAddress} <ExternalIcon size={14} />
        </button>
      </div>
      <button type="button" class="settings-outline-button" onClick={onBack}>
        Back to Settings
      </button>
    </>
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
