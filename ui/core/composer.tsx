import { memo } from "preact/compat";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { ArrowUpIcon, DocumentIcon, DownloadIcon, PlusIcon, StopIcon } from "./icons";
import { ModelPicker, type PickerModel } from "./model-picker";
import { DEFAULT_ACCENT } from "./theme";
import "./composer.css";

export type { PickerModel };

export interface ComposerProps {
  input: string;
  setInput: (text: string) => void;
  // True when the text was sent: the box is then emptied at once.
  onSend: () => boolean | void;
  // Stops the answer being written.
  onStop?: () => void;
  isStreaming: boolean;
  selectedModel: string;
  onSelectModel: (id: string) => void;
  models: readonly PickerModel[];
  onOpenModels: () => void;
  accentColor?: string;
  // The open chat's "Use my documents" switch; absent where there is none.
  useDocuments?: boolean;
  onToggleDocuments?: () => void;
}


// The box grows with its text up to this height and scrolls beyond it; the
// style sheet's 11rem cap is what stops it in practice.
const MAX_BOX_HEIGHT_PX = 180;

function fitHeight(el: HTMLTextAreaElement) {
  el.style.height = "auto";
  el.style.height = `${Math.min(el.scrollHeight, MAX_BOX_HEIGHT_PX)}px`;
}

// Memoised: while an answer streams the root redraws every frame, and the
// composer's own values do not change with it.
export const Composer = memo(function Composer(props: ComposerProps) {
  const { input, isStreaming, models, selectedModel, accentColor = DEFAULT_ACCENT } = props;
  const [optionsOpen, setOptionsOpen] = useState(false);
  const box = useRef<HTMLTextAreaElement>(null);

  useLayoutEffect(() => {
    if (box.current) fitHeight(box.current);
  }, [input]);

  // The window draws the emptied input only at its next frame; a key pressed
  // before then would be added to the old text in the box and written back
  // as the new input, bringing the sent message back.
  const send = () => {
    if (props.onSend() !== true || !box.current) return;
    box.current.value = "";
    fitHeight(box.current);
  };

  const canSend = input.trim() !== "" && !isStreaming;

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape" && isStreaming && !e.isComposing) {
      e.preventDefault();
      props.onStop?.();
      return;
    }
    // Enter that confirms an input-method composition belongs to the IME.
    if (e.key !== "Enter" || e.shiftKey || e.isComposing) return;
    e.preventDefault();
    // The box itself, not the last drawing of it: the window draws once per
    // frame, and Enter may follow the last keystroke within the same frame.
    const typed = (e.currentTarget as HTMLTextAreaElement).value;
    if (typed.trim() !== "" && !isStreaming) send();
  };

  const openModels = (close: (open: boolean) => void) => () => {
    close(false);
    props.onOpenModels();
  };

  return (
    <div class="composer">
      <div class="composer-box">
        <textarea
          ref={box}
          class="composer-input"
          rows={1}
          placeholder="Message Orvane..."
          value={input}
          onInput={(e) => props.setInput(e.currentTarget.value)}
          onKeyDown={onKeyDown}
        />
        <div class="composer-toolbar">
          <div class="composer-tools">
            <div class="composer-menu-anchor">
              <button
                type="button"
                class="composer-round composer-options"
                title="Attach or options"
                onClick={() => setOptionsOpen((open) => !open)}
              >
                <PlusIcon size={16} />
              </button>
              {optionsOpen && (
                <div class="composer-menu composer-options-menu">
                  <button type="button" class="composer-menu-item" onClick={openModels(setOptionsOpen)}>
                    <DownloadIcon size={14} />
                    <span>Manage Models</span>
                  </button>
                </div>
              )}
            </div>
            <ModelPicker
              look="composer"
              models={models}
              selectedModel={selectedModel}
              onSelectModel={props.onSelectModel}
              onOpenModels={props.onOpenModels}
              accentColor={accentColor}
            />
            {props.onToggleDocuments && (
              <button
                type="button"
                role="switch"
                aria-checked={props.useDocuments === true}
                class={props.useDocuments ? "composer-documents composer-documents-on" : "composer-documents"}
                title="Answer from the files in your document folders"
                style={props.useDocuments ? { borderColor: accentColor, color: accentColor } : undefined}
                onClick={props.onToggleDocuments}
              >
                <DocumentIcon size={12} />
                <span>Use my documents</span>
              </button>
            )}
          </div>
          {isStreaming ? (
            <button
              type="button"
              class="composer-round composer-send composer-stop"
              title="Stop answer (Esc)"
              aria-label="Stop answer"
              style={{ background: accentColor }}
              onClick={() => props.onStop?.()}
            >
              <StopIcon size={12} />
            </button>
          ) : (
            <button
              type="button"
              class="composer-round composer-send"
              title="Send (Enter)"
              aria-label="Send"
              disabled={!canSend}
              style={canSend ? { background: accentColor } : undefined}
              onClick={() => canSend && send()}
            >
              <ArrowUpIcon size={16} />
            </button>
          )}
        </div>
      </div>
      <p class="composer-disclaimer">Orvane can make mistakes. Verify important info.</p>
    </div>
  );
});
