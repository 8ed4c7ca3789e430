import { useEffect } from "preact/hooks";
import type { ChatFilesSlice } from "../../core/controller/chat-files-slice";
import { useSliceState } from "../../core/controller/use-controller";
import { ChatFilesStatus } from "../../core/chat-files-status";

const sizeText = (bytes: number) =>
  bytes >= 1024 * 1024 ? `${(bytes / (1024 * 1024)).toFixed(1)} MB` : `${Math.max(1, Math.round(bytes / 1024))} KB`;

// The user's chats as files: all of them exported, chats imported from a
// file, and the daily backups, each of which restores as an import.
export function ChatsPage({ chatFiles }: { chatFiles: ChatFilesSlice }) {
  const s = useSliceState(chatFiles.store);
  const a = chatFiles.actions;
  useEffect(() => void a.onRefreshBackups(), [chatFiles]);
  if (!s.available) {
    return <p class="settings-note">Chats are exported, imported and backed up by the Orvane desktop app.</p>;
  }
  const busy = s.task !== null;
  return (
    <section class="settings-chats" aria-label="Your chats">
      <div class="settings-chats-actions">
        <button type="button" class="settings-outline-button" disabled={busy} onClick={() => void a.onExportAll()}>
          Export all chats
        </button>
        <button type="button" class="settings-outline-button" disabled={busy} onClick={() => void a.onImportChats()}>
          Import chats
        </button>
      </div>
      <p class="settings-note">
        Import takes a file exported here, or the <code>conversations.json</code> of a ChatGPT data export. Chats
        already here are left as they are.
      </p>
      <ChatFilesStatus state={s} onDismiss={a.onDismissNotice} />
      <div class="settings-section-label">Daily backups</div>
      <p class="settings-note" data-testid="last-backup">
        {s.backups[0] ? `Last backup: ${s.backups[0].date}.` : "No backup yet."}
        {s.backupsFolder && (
          <>
            {" "}
            Kept in <span class="settings-mono">{s.backupsFolder}</span>, the last 7 days.
          </>
        )}
      </p>
      {s.backupProblem !== null && (
        <div class="settings-workers-error" role="alert">
          <p>{s.backupProblem}</p>
          <button type="button" class="settings-link-button" disabled={busy} onClick={() => void a.onBackUpAnyway()}>
            Back up the chats here now anyway
          </button>
        </div>
      )}
      {s.backups.length > 0 && (
        <>
          <div class="settings-field-head">
            <span>Restore from a backup</span>
          </div>
          <ul class="settings-backups">
            {s.backups.map((b) => (
              <li key={b.name} class="settings-backups-row">
                <span>
                  {b.date} <span class="settings-note">({sizeText(b.bytes)})</span>
                </span>
                <button
                  type="button"
                  class="settings-link-button"
                  disabled={busy}
                  aria-label={`Restore the backup of ${b.date}`}
                  onClick={() => void a.onRestoreBackup(b.name)}
                >
                  Restore
                </button>
              </li>
            ))}
          </ul>
          <p class="settings-note">Restoring adds the chats of that day that are not here; nothing here is replaced.</p>
        </>
      )}
    </section>
  );
}
