import { useState } from "preact/hooks";
import type { DocumentFolder, DocumentStatus } from "../../core/bridge/commands";
import type { EmbedderPull } from "../../core/controller/documents-slice";
import { AlertIcon, ArrowRightIcon, DownloadIcon, FolderIcon, RefreshIcon, TrashIcon } from "../../core/icons";
import "./documents-page.css";

export interface DocumentsPageProps {
  status: DocumentStatus | null;
  error: string | null;
  embedderPull: EmbedderPull | null;
  // Why the host could not say how the documents stand, when it could not.
  unavailable: string | null;
  onAddFolder: (path: string) => Promise<boolean>;
  onRemoveFolder: (folder: DocumentFolder) => void;
  onIndex: (rebuild: boolean) => void;
  onPullEmbeddingModel: () => void;
  onBackToChat: () => void;
}

const count = (n: number, one: string, many = `${one}s`) => `${n.toLocaleString("en-US")} ${n === 1 ? one : many}`;

// The indexing run as one line and a bar: what is done of what was found.
function Progress({ status }: { status: DocumentStatus }) {
  const run = status.indexing;
  if (!run) return null;
  const share = run.files_total > 0 ? Math.min(1, run.files_done / run.files_total) : run.state === "done" ? 1 : 0;
  const text =
    run.state === "running"
      ? `Indexing: ${run.files_done.toLocaleString("en-US")} of ${count(run.files_total, "file")}` +
        (run.current ? ` (${run.current})` : "")
      : run.state === "done"
        ? `Indexed: ${count(status.files, "file")}, ${count(status.pages, "page")}, ${count(status.chunks, "passage")}`
        : run.state === "stopped"
          ? "Indexing stopped before it finished. What was done is kept; index again to finish it."
          : `Indexing failed: ${run.error ?? "no reason given"}`;
  return (
    <section class="documents-box documents-progress" data-state={run.state}>
      <div class="documents-progress-text" data-testid="documents-progress">
        {text}
      </div>
      <div
        class="documents-bar"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(share * 100)}
      >
        <div class="documents-bar-fill" style={{ width: `${share * 100}%` }} />
      </div>
      {run.embedder_error && status.embedder.installed && (
        <p class="documents-note">Passages are found by their words only for now: {run.embedder_error}.</p>
      )}
    </section>
  );
}

function EmbedderPullLine({ pull }: { pull: EmbedderPull }) {
  return (
    <div class="documents-embedder-pull" data-running={pull.running}>
      <p class="documents-note" role={pull.line.startsWith("Error: ") ? "alert" : undefined} data-testid="embedder-pull">
        {pull.line}
      </p>
      {pull.running && (
        <div
          class="documents-bar"
          role="progressbar"
          aria-label="Embedding model download"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={pull.percent ?? undefined}
        >
          <div class="documents-bar-fill" style={{ width: `${pull.percent ?? 0}%` }} />
        </div>
      )}
    </div>
  );
}

function Folder({ folder, onRemove }: { folder: DocumentFolder; onRemove: () => void }) {
  const unreadable = folder.files - folder.indexed;
  return (
    <li class="documents-folder" data-path={folder.path}>
      <div class="documents-folder-top">
        <FolderIcon size={14} />
        <span class="documents-folder-path selectable" title={folder.path}>
          {folder.path}
        </span>
        <span class="documents-folder-count">{count(folder.files, "file")}</span>
        <button
          type="button"
          class="documents-icon-button"
          title="Remove folder"
          aria-label={`Remove ${folder.path}`}
          onClick={onRemove}
        >
          <TrashIcon size={14} />
        </button>
      </div>
      {folder.error && (
        <p class="documents-folder-error">
          <AlertIcon size={12} /> This folder {folder.error}.
        </p>
      )}
      {unreadable > 0 && (
        <details class="documents-unreadable">
          <summary>{count(unreadable, "file")} could not be read</summary>
          <ul>
            {folder.unreadable.map((file) => (
              <li key={file.path}>
                <span class="documents-unreadable-name selectable" title={file.path}>
                  {file.name}
                </span>{" "}
                {file.reason}
              </li>
            ))}
          </ul>
        </details>
      )}
    </li>
  );
}

export function DocumentsPage(props: DocumentsPageProps) {
  const { status, error } = props;
  const [path, setPath] = useState("");
  const running = status?.indexing?.state === "running";

  const add = async (e: Event) => {
    e.preventDefault();
    if (path.trim() === "") return;
    if (await props.onAddFolder(path)) setPath("");
  };

  return (
    <div class="documents-scroll">
      <div class="documents-column">
        <header class="documents-header">
          <div>
            <h1 class="documents-title">Documents</h1>
            <p class="documents-subtitle">
              Folders of your own files that answers can come from: plain text, Markdown
              {status?.pdf_text === false ? "" : " and PDF"}. They stay on this computer; nothing outside the folders
              you add is read.
            </p>
            {status?.pdf_text === false && (
              <p class="documents-note" data-testid="documents-pdf-wait">
                PDFs are not read on Windows yet: they are listed with the files that could not be read, and every
                indexing run tries them again.
              </p>
            )}
          </div>
          <button type="button" class="documents-dark-button" onClick={() => props.onBackToChat()}>
            Back to Chat <ArrowRightIcon size={14} />
          </button>
        </header>

        {status?.full_text_only && (
          <section class="documents-box documents-embedder" role="status">
            <p>
              Documents work by full text alone until an embedding model is installed: passages are found by the words
              they share with your question, not yet by what they mean.
            </p>
            <button
              type="button"
              class="documents-outline-button"
              onClick={props.onPullEmbeddingModel}
              disabled={props.embedderPull?.running === true}
            >
              <DownloadIcon size={14} /> Download the embedding model
            </button>
            {props.embedderPull && <EmbedderPullLine pull={props.embedderPull} />}
          </section>
        )}

        <form class="documents-box documents-add" onSubmit={add}>
          <input
            class="documents-path-input"
            type="text"
            placeholder="/home/you/Documents/notes"
            aria-label="Folder to add"
            value={path}
            onInput={(e) => setPath(e.currentTarget.value)}
          />
          <button type="submit" class="documents-dark-button" disabled={path.trim() === ""}>
            <FolderIcon size={14} /> Add folder
          </button>
        </form>
        {error && (
          <p class="documents-error" role="alert">
            <AlertIcon size={12} /> {error}
          </p>
        )}

        {status?.damaged && (
          <section class="documents-box documents-damaged" role="alert">
            <p>
              <AlertIcon size={12} /> The document index is damaged and cannot be read ({status.damaged}). Rebuilding
              it keeps the damaged file beside the new one and reads your folders again.
            </p>
            <button
              type="button"
              class="documents-dark-button"
              disabled={running}
              onClick={() => props.onIndex(true)}
            >
              <RefreshIcon size={14} /> Rebuild index
            </button>
          </section>
        )}

        {status && <Progress status={status} />}

        <section class="documents-box">
          <div class="documents-box-head">
            <h2 class="documents-box-title">Folders</h2>
            <button
              type="button"
              class="documents-outline-button"
              disabled={running || !status || status.folders.length === 0}
              onClick={() => props.onIndex(false)}
            >
              <RefreshIcon size={14} /> Index now
            </button>
          </div>
          {!status ? (
            props.unavailable ? (
              <p class="documents-note" role="status" data-testid="documents-unavailable">
                The document index cannot be read just now ({props.unavailable}). Trying again…
              </p>
            ) : (
              <p class="documents-note">Documents need the desktop program.</p>
            )
          ) : status.damaged ? null : status.folders.length === 0 ? (
            <p class="documents-note">No folders yet. Add one above, then turn on "Use my documents" in a chat.</p>
          ) : (
            <ul class="documents-folders">
              {status.folders.map((folder) => (
                <Folder key={folder.id ?? folder.path} folder={folder} onRemove={() => props.onRemoveFolder(folder)} />
              ))}
            </ul>
          )}
        </section>
      </div>
    </div>
  );
}
