import { memo } from "preact/compat";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { onAnswerLinkClick } from "./answer-links";
import { writeClipboard } from "./clipboard";
import { createEndFollower } from "./follow-end";
import {
  AlertIcon,
  CheckIcon,
  ChevronDownIcon,
  ChevronLeftIcon,
  ChevronRightIcon,
  CopyIcon,
  FileIcon,
  PencilIcon,
  RegenerateIcon,
} from "./icons";
import { Markdown } from "./markdown/lazy";
import { DEFAULT_ACCENT } from "./theme";
import type { AnswerVersion, ChatSource } from "./chat-store";
import { loadPiecesFor } from "./markdown/pieces";
import { useTailFirst } from "./tail-first";
import "./message-list.css";

export const MESSAGE_COPIED_MS = 2000;

// What the list reads of a stored message.
export interface ShownMessage {
  id?: string;
  role: "user" | "assistant";
  content: string;
  sources?: ChatSource[];
  interrupted?: string;
  model?: string;
  stopped?: true;
  versions?: readonly AnswerVersion[];
  version?: number;
}

export interface MessageListProps {
  messages: readonly ShownMessage[];
  isStreaming: boolean;
  accentColor?: string;
  // The last exchange can be asked again, its question rewritten.
  onRegenerate?: () => void;
  onEditMessage?: (text: string) => void;
  // Shows another version of an answer, by the answer's id.
  onShowVersion?: (answerId: string, index: number) => void;
}

// What the rows of the last exchange and answers with versions can do.
interface RowActions {
  onRegenerate?: () => void;
  onEditMessage?: (text: string) => void;
  onShowVersion?: (answerId: string, index: number) => void;
}

const messageKey = (m: ShownMessage, index: number) => m.id || `msg-${index}`;

export const answersIn = (messages: readonly ShownMessage[]) =>
  messages.filter((m) => m.role === "assistant").map((m) => m.content);

export function MessageList({
  messages,
  isStreaming,
  accentColor = DEFAULT_ACCENT,
  onRegenerate,
  onEditMessage,
  onShowVersion,
}: MessageListProps) {
  const [copiedKey, setCopiedKey] = useState<string | null>(null);
  const [expanded, setExpanded] = useState<Record<string, boolean>>({});
  const copyTimer = useRef<ReturnType<typeof setTimeout>>();
  const list = useRef<HTMLDivElement>(null);
  const follower = useRef<ReturnType<typeof createEndFollower>>();
  // Before the follower's effect: a newly opened chat starts at its end.
  const from = useTailFirst(messages.length, messages[0] && messageKey(messages[0], 0), list, {
    prepare: (start, end) => loadPiecesFor(answersIn(messages.slice(start, end))),
  });

  useEffect(() => () => clearTimeout(copyTimer.current), []);

  // Follows a growing answer, and goes to the end when another chat opens. In
  // a layout effect, so each step lands in the frame that draws the change.
  useLayoutEffect(() => {
    follower.current ??= createEndFollower(list.current!);
    follower.current.follow();
  }, [messages, isStreaming]);
  useEffect(() => () => follower.current?.dispose(), []);

  const onCopy = useCallback((key: string, content: string) => {
    // Not awaited: the mark shows at once, whether or not the copy succeeds.
    writeClipboard(content).catch(() => {});
    setCopiedKey(key);
    clearTimeout(copyTimer.current);
    copyTimer.current = setTimeout(() => setCopiedKey(null), MESSAGE_COPIED_MS);
  }, []);

  const onToggleSource = useCallback((key: string) => {
    setExpanded((prev) => ({ ...prev, [key]: !prev[key] }));
  }, []);

  // One object while nothing changes, so that the rows keep being skipped.
  const actions = useMemo<RowActions | undefined>(
    () => (isStreaming ? undefined : { onRegenerate, onEditMessage, onShowVersion }),
    [isStreaming, onRegenerate, onEditMessage, onShowVersion],
  );
  let lastUser = messages.length - 1;
  while (lastUser >= 0 && messages[lastUser]!.role !== "user") lastUser--;

  return (
    <div class="message-list" ref={list}>
      <div class="message-column">
        {messages.length === 0 ? (
          <Greeting />
        ) : (
          messages.slice(from).map((message, i) => {
            const index = from + i;
            const key = messageKey(message, index);
            return (
              <MessageRow
                key={key}
                messageKey={key}
                message={message}
                previousRole={index > 0 ? messages[index - 1]!.role : undefined}
                accentColor={accentColor}
                copied={copiedKey === key}
                actions={
                  index === lastUser ||
                  (message.role === "assistant" && (index === messages.length - 1 || (message.versions?.length ?? 0) > 1))
                    ? actions
                    : undefined
                }
                last={index === messages.length - 1 || index === lastUser}
                expanded={message.sources?.length ? expanded : undefined}
                onCopy={onCopy}
                onToggleSource={onToggleSource}
              />
            );
          })
        )}
        {isStreaming && (
          <StreamingRow accentColor={accentColor} waiting={messages.at(-1)?.content === ""} />
        )}
      </div>
    </div>
  );
}

// A model on a processor may read a long conversation for minutes before it
// writes anything; after a few seconds without text the row says so.
export const READING_AFTER_MS = 3000;

function StreamingRow({ accentColor, waiting }: { accentColor: string; waiting: boolean }) {
  const [reading, setReading] = useState(false);
  useEffect(() => {
    setReading(false);
    if (!waiting) return;
    const timer = setTimeout(() => setReading(true), READING_AFTER_MS);
    return () => clearTimeout(timer);
  }, [waiting]);
  return (
    <div class="streaming-row" role="status">
      <span class="streaming-dot" style={{ "--dot-color": accentColor }} />
      <span>{waiting && reading ? "Reading the conversation…" : "Generating response..."}</span>
    </div>
  );
}

function Greeting() {
  return (
    <div class="greeting">
      <img src="/icon.svg" alt="" width={48} height={48} class="greeting-icon invert-on-dark" />
      <div class="greeting-title">orvane</div>
      <p class="greeting-text">Fast, private, local intelligence on your device.</p>
    </div>
  );
}

function gapAbove(role: ShownMessage["role"], previous: ShownMessage["role"] | undefined): string | undefined {
  if (!previous) return undefined;
  if (role === previous) return "0.5rem";
  return role === "user" ? "1rem" : "0.375rem";
}

interface MessageRowProps {
  messageKey: string;
  message: ShownMessage;
  previousRole: ShownMessage["role"] | undefined;
  accentColor: string;
  copied: boolean;
  expanded: Record<string, boolean> | undefined;
  onCopy: (key: string, content: string) => void;
  onToggleSource: (key: string) => void;
  // Set while the row's controls may be used (no answer is being written).
  actions: RowActions | undefined;
  // The row is the last answer or the last question.
  last: boolean;
}

// Memoised so that an increment of one answer redraws that answer alone:
// every other message keeps its object and its props.
const MessageRow = memo(function MessageRow(props: MessageRowProps) {
  const { message, messageKey: key, accentColor } = props;
  const marginTop = gapAbove(message.role, props.previousRole);
  if (message.role === "user") {
    return <Question message={message} marginTop={marginTop} onEdit={props.last ? props.actions?.onEditMessage : undefined} />;
  }
  const versions = message.versions?.length ?? 0;
  const shownVersion = message.version ?? 0;
  return (
    <div class="message-row message-row-assistant" style={{ marginTop }}>
      <div class="answer-label" style={{ color: accentColor }}>
        Orvane
      </div>
      <div class="bubble bubble-answer">
        <div class="answer-body" onClick={onAnswerLinkClick} onAuxClick={onAnswerLinkClick}>
          <Markdown text={message.content} />
        </div>
        {message.stopped && (
          <div class="answer-stopped" role="note">
            Stopped
          </div>
        )}
        {message.model !== undefined && <div class="answer-model">Answered by {message.model}</div>}
        {message.interrupted !== undefined && (
          <div class={message.content === "" ? "answer-interrupted answer-interrupted-alone" : "answer-interrupted"} role="note">
            <AlertIcon size={12} />
            <span>Answer interrupted: {message.interrupted}</span>
          </div>
        )}
        {message.sources && message.sources.length > 0 && (
          <Sources message={message} expanded={props.expanded ?? {}} onToggle={props.onToggleSource} />
        )}
        {(versions > 1 || (props.last && props.actions?.onRegenerate)) && (
          <div class="answer-tools">
            {versions > 1 && (
              <span class="answer-versions">
                <button
                  type="button"
                  class="answer-tool"
                  aria-label="Previous version"
                  title="Previous version"
                  disabled={!props.actions || shownVersion === 0}
                  onClick={() => message.id && props.actions?.onShowVersion?.(message.id, shownVersion - 1)}
                >
                  <ChevronLeftIcon size={14} />
                </button>
                <span class="answer-version-count">
                  {shownVersion + 1}/{versions}
                </span>
                <button
                  type="button"
                  class="answer-tool"
                  aria-label="Next version"
                  title="Next version"
                  disabled={!props.actions || shownVersion === versions - 1}
                  onClick={() => message.id && props.actions?.onShowVersion?.(message.id, shownVersion + 1)}
                >
                  <ChevronRightIcon size={14} />
                </button>
              </span>
            )}
            {props.last && props.actions?.onRegenerate && (
              <button
                type="button"
                class="answer-tool"
                aria-label="Regenerate answer"
                title="Regenerate answer"
                onClick={props.actions.onRegenerate}
              >
                <RegenerateIcon size={14} />
              </button>
            )}
          </div>
        )}
        <button
          type="button"
          class="answer-tool answer-copy"
          title="Copy message"
          aria-label="Copy message"
          onClick={() => props.onCopy(key, message.content)}
        >
          {props.copied ? <CheckIcon size={14} style={{ color: accentColor }} /> : <CopyIcon size={14} />}
        </button>
      </div>
    </div>
  );
});

// A question; the last one can be rewritten in place and sent again.
function Question({
  message,
  marginTop,
  onEdit,
}: {
  message: ShownMessage;
  marginTop: string | undefined;
  onEdit: ((text: string) => void) | undefined;
}) {
  const [draft, setDraft] = useState<string | null>(null);
  const box = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    if (draft !== null) box.current?.focus();
  }, [draft !== null]);
  // An answer started elsewhere ends the editing.
  useEffect(() => {
    if (!onEdit) setDraft(null);
  }, [onEdit]);
  const send = () => {
    if (draft === null || draft.trim() === "" || !onEdit) return;
    onEdit(draft);
    setDraft(null);
  };
  if (draft !== null) {
    return (
      <div class="message-row message-row-user" style={{ marginTop }}>
        <div class="question-editor">
          <textarea
            ref={box}
            class="question-editor-input"
            aria-label="Edited message"
            value={draft}
            onInput={(e) => setDraft(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Escape") setDraft(null);
              else if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
                e.preventDefault();
                send();
              }
            }}
          />
          <div class="question-editor-buttons">
            <button type="button" class="question-editor-cancel" onClick={() => setDraft(null)}>
              Cancel
            </button>
            <button type="button" class="question-editor-send" disabled={draft.trim() === ""} onClick={send}>
              Send
            </button>
          </div>
        </div>
      </div>
    );
  }
  return (
    <div class="message-row message-row-user" style={{ marginTop }}>
      <div class="bubble bubble-user">{message.content}</div>
      {onEdit && (
        <button
          type="button"
          class="answer-tool question-edit"
          aria-label="Edit message"
          title="Edit message"
          onClick={() => setDraft(message.content)}
        >
          <PencilIcon size={13} />
        </button>
      )}
    </div>
  );
}

function Sources({
  message,
  expanded,
  onToggle,
}: {
  message: ShownMessage;
  expanded: Record<string, boolean>;
  onToggle: (key: string) => void;
}) {
  return (
    <div class="sources">
      <div class="sources-heading">Sources from Dodoz Orav:</div>
      {message.sources!.map((source, index) => {
        const key = `${message.id}-${index}`;
        const open = Boolean(expanded[key]);
        return (
          <div key={key} class="source">
            <button type="button" class="source-button" onClick={() => onToggle(key)}>
              <FileIcon size={12} />
              <span class="source-name">{source.filename}</span>
              <span class="source-section">({source.pageOrSection})</span>
              {open ? <ChevronDownIcon size={12} /> : <ChevronRightIcon size={12} />}
            </button>
            {open && <div class="source-snippet">"{source.snippet}"</div>}
          </div>
        );
      })}
    </div>
  );
}
