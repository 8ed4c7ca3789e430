import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { writeClipboard } from "../../core/clipboard";
import type { EngineClient } from "../../core/engine-client";
import type { Canceller } from "../../core/engine-client";
import { ArrowUpIcon, CheckIcon, CloseIcon, CopyIcon, SearchIcon, StopIcon } from "../../core/icons";
import "./spotlight-overlay.css";

export interface SpotlightOverlayProps {
  isOpen: boolean;
  onClose: () => void;
  /** The selected model's id; the question goes to it. */
  model: string;
  /** The document's one engine client, handed down by the controller. */
  client: Pick<EngineClient, "streamChat">;
}

const FOCUS_DELAY_MS = 50;
const COPIED_MARK_MS = 2000;

export function SpotlightOverlay({ isOpen, onClose, model, client }: SpotlightOverlayProps) {
  const [question, setQuestion] = useState("");
  const [answer, setAnswer] = useState("");
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);
  const [stopped, setStopped] = useState(false);
  // Ends the answer being written: cancels its request, once it is under way.
  const stopRef = useRef<(() => void) | null>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  // The state value lags a render behind; this stops a second Enter pressed
  // before that render from starting a second answer.
  const busyRef = useRef(false);
  const copiedTimer = useRef<ReturnType<typeof setTimeout>>();
  const mounted = useRef(true);
  const latest = useRef({ isOpen, onClose });
  latest.current = { isOpen, onClose };

  useEffect(() => {
    mounted.current = true;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape" && latest.current.isOpen) latest.current.onClose();
    };
    window.addEventListener("keydown", onKeyDown);
    return () => {
      mounted.current = false;
      window.removeEventListener("keydown", onKeyDown);
      clearTimeout(copiedTimer.current);
    };
  }, []);

  // Emptied before the first open frame is drawn, so last time's texts never flash.
  useLayoutEffect(() => {
    if (!isOpen) return;
    setQuestion("");
    setAnswer("");
    setStopped(false);
    const focusTimer = setTimeout(() => inputRef.current?.focus(), FOCUS_DELAY_MS);
    return () => clearTimeout(focusTimer);
  }, [isOpen]);

  const canSend = question.trim() !== "" && !busy;

  const ask = (event: Event) => {
    event.preventDefault();
    if (question.trim() === "" || busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setAnswer("");
    setStopped(false);
    let ended = false;
    let cancel: Canceller | null = null;
    const finish = () => {
      if (ended) return;
      ended = true;
      stopRef.current = null;
      busyRef.current = false;
      if (mounted.current) setBusy(false);
    };
    // The user's stop: the request goes, and with it the engine's writing.
    stopRef.current = () => {
      finish();
      cancel?.();
      if (mounted.current) setStopped(true);
    };
    // An answer keeps arriving after the overlay closes or reopens, until
    // it ends or is stopped.
    client
      .streamChat(model, [{ role: "user", content: question }], {
        onToken: (text) => {
          if (!ended && mounted.current) setAnswer((previous) => previous + text);
        },
        onComplete: finish,
        // The overlay shows no errors: text that arrived stays, nothing is added.
        onError: finish,
      })
      .then((canceller) => {
        if (ended) canceller();
        else cancel = canceller;
      })
      // The client reports failures through onError; should it ever throw
      // instead, the overlay must not stay busy for good.
      .catch(finish);
  };

  const copy = () => {
    writeClipboard(answer).then(
      () => {
        if (!mounted.current) return;
        setCopied(true);
        clearTimeout(copiedTimer.current);
        copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MARK_MS);
      },
      () => {
        // Without clipboard access there is simply no mark.
      },
    );
  };

  if (!isOpen) return null;

  return (
    <div class="spotlight">
      <div class="spotlight-card" role="dialog" aria-label="Quick ask">
        <form class="spotlight-question" onSubmit={ask}>
          <span class="spotlight-magnifier">
            <SearchIcon size={18} />
          </span>
          <input
            ref={inputRef}
            class="spotlight-input"
            type="text"
            placeholder="Orvane Spotlight: Ask anything instantly..."
            value={question}
            onInput={(event) => setQuestion(event.currentTarget.value)}
          />
          <span class="spotlight-model">{model}</span>
          {busy ? (
            <button type="button" class="spotlight-send" aria-label="Stop answer" onClick={() => stopRef.current?.()}>
              <StopIcon size={12} />
            </button>
          ) : (
            <button type="submit" class="spotlight-send" disabled={!canSend} aria-label="Send">
              <ArrowUpIcon size={14} />
            </button>
          )}
          <button type="button" class="spotlight-close" onClick={onClose} aria-label="Close">
            <CloseIcon size={16} />
          </button>
        </form>
        {(answer !== "" || busy || stopped) && (
          <div class="spotlight-answer">
            {answer}
            {busy && <span class="spotlight-cursor animate-pulse" />}
            {stopped && <span class="spotlight-stopped">Stopped</span>}
          </div>
        )}
        <div class="spotlight-footer">
          <div class="spotlight-hints">
            <span>Esc to close</span>
            <span>•</span>
            <span>Enter to query</span>
          </div>
          {answer !== "" && !busy && (
            <button type="button" class="spotlight-copy" onClick={copy}>
              {copied ? <CheckIcon size={12} /> : <CopyIcon size={12} />}
              {copied ? "Copied" : "Copy"}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
