import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { JSX } from "preact";
import { getModelsDirectory, listOfflineModels, openModelsFolder, pullModel, pullStatus } from "../core/bridge/commands";
import { errorText, inHost } from "../core/bridge/host";
import { isModelAvailable, modelHubAddress, modelsPageCatalog, type ModelCatalogEntry } from "../core/models/catalog";
import { installedIds, markDefaultInstalled, mergeHostListing } from "../core/models/listing";
import { describePull, PULL_LANDED_LINE, PULL_STARTED_LINE } from "../core/models/pull-view";
import { customEntry, filterEntries, type CategoryFilter } from "./models-page-logic";
import { copyTextWithFallback } from "../core/clipboard";
import { openLink } from "../core/open-link";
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
} from "../core/icons";
import "./models-page.css";

export interface ModelsPageProps {
  selectedModel: string;
  /** Chooses the model; resolves once its start has begun, after any answer being written. */
  onChatWithModel: (id: string) => Promise<unknown>;
  onBackToChat: () => void;
  /** A model whose start waits for the answer being written to end. */
  switchWaiting?: string | null;
}

/** How long after a pull the folder is listed again, where the pull cannot be followed. */
export const PULL_REFRESH_DELAY_MS = 6000;
/** How often a pending pull's record is read. */
export const PULL_POLL_MS = 1000;
/** How often the folder is listed for a pull the engine keeps no record of. */
export const PULL_LIST_MS = 5000;
export const SWITCH_WAITING_LINE = "Switching to this model once the answer being written has ended...";
const COPY_MARK_MS = 2000;

const tabs: ReadonlyArray<{ filter: Exclude<CategoryFilter, "all">; label: string }> = [
  { filter: "pc-heavy", label: "PC Heavy (7B-9B)" },
  { filter: "compact", label: "Compact (1B-3B)" },
  { filter: "light", label: "Ultra-Light (<1GB)" },
];

const emptyForm = { name: "", size: "", link: "" };

export function ModelsPage({ selectedModel, onChatWithModel, onBackToChat, switchWaiting = null }: ModelsPageProps) {
  const [entries, setEntries] = useState<ModelCatalogEntry[]>(() => modelsPageCatalog.map((e) => ({ ...e })));
  const [folder, setFolder] = useState("~/.orvane/models");
  const [search, setSearch] = useState("");
  const [category, setCategory] = useState<CategoryFilter>("all");
  // A count rather than a flag: a manual refresh and one after a pull may overlap.
  const [refreshes, setRefreshes] = useState(0);
  const [formOpen, setFormOpen] = useState(false);
  const [form, setForm] = useState(emptyForm);
  const [pulling, setPulling] = useState<Record<string, boolean>>({});
  const [status, setStatus] = useState<Record<string, string>>({});
  const [progress, setProgress] = useState<Record<string, number | null>>({});
  const [copiedId, setCopiedId] = useState<string | null>(null);

  // Work started by this page (a listing, a pull's later refresh) may end
  // after the page went away; then it must change nothing.
  const alive = useRef(true);
  // Pulls being followed, by id, with when each was asked for; the one timer
  // runs only while this is not empty.
  const followed = useRef(new Map<string, number>());
  const pollTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // When the folder was last listed for pulls that keep no record.
  const listedAt = useRef(0);
  useEffect(
    () => () => {
      alive.current = false;
      if (pollTimer.current !== null) clearTimeout(pollTimer.current);
    },
    [],
  );

  // Resolves with the host's rows, or null when it gave none.
  const refresh = useCallback(async (): Promise<unknown[] | null> => {
    setRefreshes((n) => n + 1);
    const listing = await readHostListing();
    if (!alive.current) return null;
    if (listing.folder) setFolder(listing.folder);
    if (listing.records && listing.records.length > 0) {
      const records = listing.records;
      setEntries((current) => mergeHostListing(current, records));
    } else {
      setEntries(markDefaultInstalled);
    }
    setRefreshes((n) => n - 1);
    return listing.records;
  }, []);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const endPull = (id: string) => {
    followed.current.delete(id);
    setPulling((p) => ({ ...p, [id]: false }));
    setProgress((p) => ({ ...p, [id]: null }));
  };

  // Reads the record of every followed pull and shows where each has got.
  // An engine that keeps no record is followed by listing the folder now and
  // then, until its file is there. Once a file has landed the list is read again.
  const pollPulls = async () => {
    let landed = false;
    const unrecorded: [string, number][] = [];
    for (const [id, askedAt] of [...followed.current]) {
      let record: unknown;
      try {
        record = await pullStatus({ model: id });
      } catch (error) {
        record = { state: "failed", error: errorText(error) };
      }
      if (!alive.current) return;
      const view = describePull(record, Date.now() - askedAt);
      if (view.unrecorded) unrecorded.push([id, askedAt]);
      setStatus((s) => ({ ...s, [id]: view.line }));
      setProgress((p) => ({ ...p, [id]: view.percent }));
      if (view.ended) {
        followed.current.delete(id);
        landed ||= view.landed;
        if (!view.landed) endPull(id);
      }
    }
    if (unrecorded.length > 0 && Date.now() - listedAt.current >= PULL_LIST_MS) {
      listedAt.current = Date.now();
      const records = await refresh();
      if (!alive.current) return;
      const onDisk = installedIds(records);
      for (const [id] of unrecorded) {
        if (!onDisk.has(id) || !followed.current.has(id)) continue;
        followed.current.delete(id);
        setStatus((s) => ({ ...s, [id]: PULL_LANDED_LINE }));
        setPulling((p) => ({ ...p, [id]: false }));
        setProgress((p) => ({ ...p, [id]: null }));
      }
    }
    if (landed) {
      await refresh();
      if (!alive.current) return;
      setPulling((p) => {
        const next = { ...p };
        for (const id of Object.keys(next)) if (!followed.current.has(id)) next[id] = false;
        return next;
      });
    }
    schedulePoll();
  };

  const schedulePoll = () => {
    if (!alive.current || pollTimer.current !== null || followed.current.size === 0) return;
    pollTimer.current = setTimeout(() => {
      pollTimer.current = null;
      void pollPulls();
    }, PULL_POLL_MS);
  };

  const follow = (id: string, askedAt: number) => {
    followed.current.set(id, askedAt);
    setPulling((p) => ({ ...p, [id]: true }));
    schedulePoll();
  };

  const pull = async (id: string) => {
    setPulling((p) => ({ ...p, [id]: true }));
    setStatus((s) => ({ ...s, [id]: "Initiating pull via CLI..." }));
    if (!inHost()) {
      // Nothing to follow without the host: look again a little later.
      setStatus((s) => ({ ...s, [id]: "Pull command sent." }));
      setTimeout(async () => {
        await refresh();
        if (alive.current) setPulling((p) => ({ ...p, [id]: false }));
      }, PULL_REFRESH_DELAY_MS);
      return;
    }
    const askedAt = Date.now();
    try {
      await pullModel({ model: id });
    } catch (error) {
      if (!alive.current) return;
      setStatus((s) => ({ ...s, [id]: `Error: ${errorText(error)}` }));
      setPulling((p) => ({ ...p, [id]: false }));
      return;
    }
    if (!alive.current) return;
    setStatus((s) => ({ ...s, [id]: PULL_STARTED_LINE }));
    // The first listing for a pull without a record comes a while after it.
    listedAt.current = Date.now();
    follow(id, askedAt);
  };

  // A pull still running from an earlier visit is followed again.
  useEffect(() => {
    if (!inHost()) return;
    void (async () => {
      for (const entry of modelsPageCatalog) {
        let record: unknown;
        try {
          record = await pullStatus({ model: entry.id });
        } catch {
          return;
        }
        if (!alive.current) return;
        const view = describePull(record, 0);
        if ((record as { state?: unknown } | null)?.state !== "running") continue;
        setStatus((s) => ({ ...s, [entry.id]: view.line }));
        setProgress((p) => ({ ...p, [entry.id]: view.percent }));
        follow(entry.id, Date.now());
      }
    })();
  }, []);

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

  const openFolder = () => {
    if (!inHost()) return;
    openModelsFolder().catch((error) => console.error("Failed to open folder:", error));
  };

  const submitLink = (event: JSX.TargetedEvent<HTMLFormElement>) => {
    event.preventDefault();
    const entry = customEntry(form, Date.now());
    if (!entry) return;
    setEntries((current) => [entry, ...current]);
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
  onChat: () => void;
  onDownload: () => void;
  onCopy: () => void;
  onPull: () => void;
}

function ModelCard({ entry, active, pulling, status, progress, copied, onChat, onDownload, onCopy, onPull }: ModelCardProps) {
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

interface HostListing {
  records: unknown[] | null;
  folder: string | null;
}

// Any failure, and the plain browser, leave the page on its own assumption.
async function readHostListing(): Promise<HostListing> {
  if (!inHost()) return { records: null, folder: null };
  try {
    const records = await listOfflineModels();
    const folder = await getModelsDirectory();
    return {
      records: Array.isArray(records) ? records : null,
      folder: typeof folder === "string" && folder !== "" ? folder : null,
    };
  } catch (error) {
    console.error("Failed to list models:", error);
    return { records: null, folder: null };
  }
}
