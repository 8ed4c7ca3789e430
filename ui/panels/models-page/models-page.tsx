import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { JSX } from "preact";
import type { ModelsSlice } from "../../core/controller/models-slice";
import { freeBytes, type MemorySlice, type MemoryState } from "../../core/controller/memory-slice";
import {
  chosenGpu,
  fitLine,
  GPU_MARGIN_BYTES,
  judgeFit,
  judgePlacement,
  needBytes,
  placementLine,
  sizeBytes,
  type ContextChoice,
  type DeviceChoice,
} from "../../core/models/fit";
import { Store } from "../../core/controller/store";
import { useSliceState } from "../../core/controller/use-controller";
import { isModelAvailable, modelHubAddress, modelShape, type ModelCatalogEntry } from "../../core/models/catalog";
import { customEntry, filterEntries, type CategoryFilter } from "./models-page-logic";
import { copyTextWithFallback } from "../../core/clipboard";
import { openLink } from "../../core/open-link";
import {
  ArrowRightIcon,
  BubbleIcon,
  CheckIcon,
  CopyIcon,
  DownloadBarIcon,
  FolderIcon,
  LayersIcon,
  PlusIcon,
  ProcessorIcon,
  RefreshIcon,
} from "../../core/icons";
import "./models-page.css";

export interface ModelsPageProps {
  /** The folder and the pulls into it, kept by the controller. */
  models: ModelsSlice;
  /** This computer's memory and what other computers lend, to judge whether each model fits. */
  memory?: MemorySlice;
  /** The start settings that decide what a model needs and where it runs; absent: the defaults. */
  start?: ContextChoice & DeviceChoice;
  selectedModel: string;
  /** Chooses the model; resolves once its start has begun, after any answer being written. */
  onChatWithModel: (id: string) => Promise<unknown>;
  onBackToChat: () => void;
  /** A model whose start waits for the answer being written to end. */
  switchWaiting?: string | null;
}

export const SWITCH_WAITING_LINE = "Switching to this model once the answer being written has ended...";
const COPY_MARK_MS = 2000;

const tabs: ReadonlyArray<{ filter: Exclude<CategoryFilter, "all">; label: string }> = [
  { filter: "pc-heavy", label: "PC Heavy (7B-9B)" },
  { filter: "compact", label: "Compact (1B-3B)" },
  { filter: "light", label: "Ultra-Light (<1GB)" },
];

const emptyForm = { name: "", size: "", link: "" };

// Without a memory slice nothing is known, and nothing judged.
const unmeasured = new Store<MemoryState>({
  snapshot: { used_ram_gb: 0, total_ram_gb: 0, ram_percentage: 0, used_ram_mb: 0, total_ram_mb: 0 },
  gpus: null,
  measured: false,
  pooledBytes: null,
});

const DEFAULT_START: ContextChoice & DeviceChoice = {
  contextWindow: null,
  contextMemory: "full",
  device: null,
  gpuLayers: null,
};

// What a card says of a model's place and fit: where the engine will run it,
// and whether what the GPU does not hold fits this computer's memory.
function placeAndFit(
  entry: ModelCatalogEntry,
  memory: MemoryState,
  start: ContextChoice & DeviceChoice,
): { place: string | null; fit: string | null } {
  const shape = modelShape(entry.id);
  const need = needBytes(sizeBytes(entry.size), shape, start);
  const placement = judgePlacement(need, shape?.layers ?? null, memory.gpus, start);
  const gpu = memory.gpus ? chosenGpu(memory.gpus, start) : null;
  let onComputer = need;
  if (placement === "gpu") onComputer = null;
  if (placement === "partly" && need !== null && gpu !== null) {
    onComputer = Math.max(0, need - Math.max(0, gpu.free_bytes - GPU_MARGIN_BYTES));
  }
  return {
    place: placement === null ? null : placementLine(placement),
    fit: onComputer === null ? null : fitLine(judgeFit(onComputer, freeBytes(memory), memory.pooledBytes)),
  };
}

export function ModelsPage({
  models,
  memory,
  start = DEFAULT_START,
  selectedModel,
  onChatWithModel,
  onBackToChat,
  switchWaiting = null,
}: ModelsPageProps) {
  const { entries, folder, refreshes, pulling, status, progress } = useSliceState(models.store);
  // The header's gauge keeps these figures fresh.
  const memoryState = useSliceState(memory?.store ?? unmeasured);
  const [search, setSearch] = useState("");
  const [category, setCategory] = useState<CategoryFilter>("all");
  const [formOpen, setFormOpen] = useState(false);
  const [form, setForm] = useState(emptyForm);
  const [copiedId, setCopiedId] = useState<string | null>(null);
  const { refresh, pull, openFolder } = models.actions;

  // The page's own timers may fire after it went away; then they change nothing.
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  // While the page is shown the folder is listed and running pulls followed.
  useEffect(() => models.open(), [models]);

  const copyLink = (entry: ModelCatalogEntry) => {
    copyTextWithFallback(entry.download_url);
    setCopiedId(entry.id);
    // Each timer clears whichever mark is up when it fires.
    setTimeout(() => {
      if (alive.current) setCopiedId(null);
    }, COPY_MARK_MS);
  };

  const chatWith = async (id: string) => {
    try {
      await onChatWithModel(id);
    } catch (error) {
      console.error("Engine start failed:", error);
    }
    if (alive.current) onBackToChat();
  };

  const submitLink = (event: JSX.TargetedEvent<HTMLFormElement>) => {
    event.preventDefault();
    const entry = customEntry(form, Date.now());
    if (!entry) return;
    models.actions.addEntry(entry);
    setFormOpen(false);
    setForm(emptyForm);
    void openLink(entry.download_url);
  };

  const shown = useMemo(() => filterEntries(entries, category, search), [entries, category, search]);
  const refreshing = refreshes > 0;

  return (
    <div class="models-scroll">
      <div class="models-column">
        <header class="models-header">
          <div>
            <h1 class="models-title">Models</h1>
            <p class="models-subtitle">
              Local GGUF models for PC — run 7B-9B flagship LLMs or fast lightweight models on your CPU/GPU.
            </p>
          </div>
          <div class="models-header-actions">
            <button
              type="button"
              class={`models-icon-button${refreshing ? " models-spinning" : ""}`}
              title="Refresh models list"
              aria-label="Refresh models list"
              disabled={refreshing}
              onClick={() => void refresh()}
            >
              <RefreshIcon />
            </button>
            <button type="button" class="models-dark-button" onClick={() => onBackToChat()}>
              Back to Chat <ArrowRightIcon size={14} />
            </button>
          </div>
        </header>

        <section class="models-box models-directory">
          <div class="models-directory-text">
            <span class="models-label">Models Directory</span>
            <span class="models-path selectable" data-testid="models-folder" title={folder}>
              {folder}
            </span>
          </div>
          <button type="button" class="models-outline-button" onClick={openFolder}>
            <FolderIcon size={14} /> Open Folder
          </button>
        </section>

        <section class="models-box models-custom">
          <div class="models-custom-head">
            <div>
              <h2 class="models-box-title">Custom Model / Download by Direct Link</h2>
              <p class="models-box-subtitle">Paste any HuggingFace GGUF link to download and add it to your local models.</p>
            </div>
            <button type="button" class="models-outline-button" onClick={() => setFormOpen((open) => !open)}>
              {formOpen ? (
                "Close"
              ) : (
                <>
                  <PlusIcon size={14} /> Add Model Link
                </>
              )}
            </button>
          </div>
          {formOpen && (
            <form class="models-link-form" onSubmit={submitLink}>
              <div class="models-form-row">
                <input
                  type="text"
                  required
                  placeholder="Model Name (e.g., Llama 3 8B Custom)"
                  value={form.name}
                  onInput={(e) => setForm((f) => ({ ...f, name: e.currentTarget.value }))}
                />
                <input
                  type="text"
                  placeholder="Size (e.g., 4.5 GB / ~6GB RAM)"
                  value={form.size}
                  onInput={(e) => setForm((f) => ({ ...f, size: e.currentTarget.value }))}
                />
              </div>
              <input
                type="url"
                required
                placeholder={`Direct Hugging Face .gguf download link (${modelHubAddress}/.../model.gguf)`}
                value={form.link}
                onInput={(e) => setForm((f) => ({ ...f, link: e.currentTarget.value }))}
              />
              <button type="submit" class="models-dark-button models-wide">
                <DownloadBarIcon size={14} /> Download Model into ~/.orvane/models
              </button>
            </form>
          )}
        </section>

        <div class="models-filter-bar">
          <div class="models-tabs" role="tablist">
            <button
              type="button"
              role="tab"
              aria-selected={category === "all"}
              class={category === "all" ? "models-tab models-tab-on" : "models-tab"}
              onClick={() => setCategory("all")}
            >
              All ({entries.length})
            </button>
            {tabs.map((tab) => (
              <button
                key={tab.filter}
                type="button"
                role="tab"
                aria-selected={category === tab.filter}
                class={category === tab.filter ? "models-tab models-tab-on" : "models-tab"}
                onClick={() => setCategory(tab.filter)}
              >
                {tab.label}
              </button>
            ))}
          </div>
          <input
            type="text"
            class="models-search"
            placeholder="Search models..."
            value={search}
            onInput={(e) => setSearch(e.currentTarget.value)}
          />
        </div>

        <div class="models-cards">
          {shown.map((entry) => (
            <ModelCard
              key={entry.id}
              entry={entry}
              active={entry.id === selectedModel}
              pulling={pulling[entry.id] === true}
              status={switchWaiting === entry.id ? SWITCH_WAITING_LINE : status[entry.id]}
              progress={progress[entry.id] ?? null}
              copied={copiedId === entry.id}
              {...placeAndFit(entry, memoryState, start)}
              onChat={() => void chatWith(entry.id)}
              onDownload={() => void openLink(entry.download_url)}
              onCopy={() => copyLink(entry)}
              onPull={() => void pull(entry.id)}
            />
          ))}
        </div>
      </div>
    </div>
  );
}

interface ModelCardProps {
  entry: ModelCatalogEntry;
  active: boolean;
  pulling: boolean;
  status: string | undefined;
  progress: number | null;
  copied: boolean;
  /** What the card says of the model's fit in memory, if anything. */
  fit: string | null;
  /** Where the engine will run the model, once the GPUs are known. */
  place: string | null;
  onChat: () => void;
  onDownload: () => void;
  onCopy: () => void;
  onPull: () => void;
}

function ModelCard(props: ModelCardProps) {
  const { entry, active, pulling, status, progress, copied, fit, place, onChat, onDownload, onCopy, onPull } = props;
  const available = isModelAvailable(entry);
  return (
    <article class={active ? "models-card models-card-active" : "models-card"} data-model-id={entry.id}>
      <div class="models-card-main">
        <div class="models-card-info">
          <div class="models-card-title">
            <h3 class="models-card-name">{entry.name}</h3>
            {available ? (
              <span class="models-badge models-badge-installed">Installed</span>
            ) : (
              <span class="models-badge">Ready to Download</span>
            )}
            {active && <span class="models-badge models-badge-active">Active</span>}
            {entry.ramReq && <span class="models-badge models-badge-ram">{entry.ramReq}</span>}
            {place !== null && <span class="models-badge models-badge-place">{place}</span>}
            {fit !== null && <span class="models-badge models-badge-fit">{fit}</span>}
          </div>
          <p class="models-card-description">{entry.description}</p>
          <div class="models-card-facts">
            <span>
              <LayersIcon size={13} /> {entry.size}
            </span>
            <span>
              <ProcessorIcon size={13} /> {entry.parameters} params
            </span>
            {entry.filename !== "" && <span class="models-filename">{entry.filename}</span>}
          </div>
        </div>
        <div class="models-card-actions">
          {available ? (
            <button type="button" class={active ? "models-dark-button" : "models-outline-button"} onClick={onChat}>
              <BubbleIcon size={14} /> {active ? "Continue Chat" : "Chat with Model"}
            </button>
          ) : (
            <>
              {entry.download_url !== "" && (
                <>
                  <button type="button" class="models-outline-button" title="Direct Download GGUF in Browser" onClick={onDownload}>
                    <DownloadBarIcon size={14} /> Download GGUF
                  </button>
                  <button
                    type="button"
                    class="models-outline-button"
                    title="Copy direct Hugging Face download link"
                    onClick={onCopy}
                  >
                    {copied ? (
                      <>
                        <CheckIcon size={14} /> Copied
                      </>
                    ) : (
                      <>
                        <CopyIcon size={14} /> Copy Link
                      </>
                    )}
                  </button>
                </>
              )}
              <button
                type="button"
                class="models-outline-button"
                title="Pull model using Orvane CLI"
                disabled={pulling}
                onClick={onPull}
              >
                {pulling ? "Pulling..." : "CLI Pull"}
              </button>
            </>
          )}
        </div>
      </div>
      {status !== undefined && (
        <div class="models-status">
          {pulling &&
            (progress !== null ? (
              <div class="models-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={progress}>
                <div class="models-progress-bar" style={{ width: `${progress}%` }} />
              </div>
            ) : (
              // Under way, with no figure to show.
              <div class="models-progress models-progress-unknown" role="progressbar" aria-valuemin={0} aria-valuemax={100}>
                <div class="models-progress-bar" />
              </div>
            ))}
          {status}
        </div>
      )}
    </article>
  );
}
