import type { ChatFilesState } from "./controller/chat-files-slice";
import { CloseIcon } from "./icons";
import "./chat-files-status.css";

// What an export, import or restore is doing, or how it ended.
export function ChatFilesStatus({ state, onDismiss }: { state: ChatFilesState; onDismiss: () => void }) {
  const { task, notice } = state;
  if (task) {
    return (
      <div class="chat-files-status" role="status" aria-live="polite">
        <span>{task.label}</span>
        <progress
          class="chat-files-status-bar"
          aria-label={task.label}
          {...(task.share === null ? {} : { value: task.share, max: 1 })}
        />
      </div>
    );
  }
  if (!notice) return null;
  return (
    <div
      class={notice.failed ? "chat-files-status chat-files-status-failed" : "chat-files-status"}
      role={notice.failed ? "alert" : "status"}
      data-testid="chat-files-notice"
    >
      <span class="chat-files-status-text">{notice.text}</span>
      <button type="button" class="chat-files-status-close" aria-label="Dismiss" onClick={onDismiss}>
        <CloseIcon size={14} />
      </button>
    </div>
  );
}
