import { memo } from "preact/compat";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { onAnswerLinkClick } from "./answer-links";
import { writeClipboard } from "./clipboard";
import { createEndFollower } from "./follow-end";
import { AlertIcon, CheckIcon, ChevronDownIcon, ChevronRightIcon, CopyIcon, FileIcon } from "./icons";
import { Markdown } from "./markdown/lazy";
import { DEFAULT_ACCENT } from "./theme";
import type { ChatSource } from "./chat-store";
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
}

export interface MessageListProps {
  messages: readonly ShownMessage[];
  isStreaming: boolean;
  accentColor?: string;
}

const messageKey = (m: ShownMessage, index: number) => m.id || `msg-${index}`;

export const answersIn = (messages: readonly ShownMessage[]) =>
  messages.filter((m) => m.role === "assistant").map((m) => m.content);

export function MessageList({ messages, isStreaming, accentColor = DEFAULT_ACCENT }: MessageListProps) {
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
                expanded={message.sources?.length ? expanded : undefined}
                onCopy={onCopy}
                onToggleSource={onToggleSource}
              />
            );
          })
        )}
        {isStreaming && (
          <div class="streaming-row">
            <span class="streaming-dot" style={{ "--dot-color": accentColor }} />
            <span>Generating response...</span>
          </div>
        )}
      </div>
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
}

// Memoised so that an increment of one answer redraws that answer alone:
// every other message keeps its object and its props.
const MessageRow = memo(function MessageRow(props: MessageRowProps) {
  const { message, messageKey: key, accentColor } = props;
  const marginTop = gapAbove(message.role, props.previousRole);
  if (message.role === "user") {
    return (
      <div class="message-row message-row-user" style={{ marginTop }}>
        <div class="bubble bubble-user">{message.content}</div>
      </div>
    );
  }
  return (
    <div class="message-row message-row-assistant" style={{ marginTop }}>
      <div class="answer-label" style={{ color: accentColor }}>
        Orvane
      </div>
      <div class="bubble bubble-answer">
        <div class="answer-body" onClick={onAnswerLinkClick} onAuxClick={onAnswerLinkClick}>
          <Markdown text={message.content} />
        </div>
        {message.interrupted !== undefined && (
          <div class={message.content === "" ? "answer-interrupted answer-interrupted-alone" : "answer-interrupted"} role="note">
            <AlertIcon size={12} />
            <span>Answer interrupted: {message.interrupted}</span>
          </div>
        )}
        {message.sources && message.sources.length > 0 && (
          <Sources message={message} expanded={props.expanded ?? {}} onToggle={props.onToggleSource} />
        )}
        <button
          type="button"
          class="answer-copy"
          title="Copy message"
          onClick={() => props.onCopy(key, message.content)}
        >
          {props.copied ? <CheckIcon size={14} style={{ color: accentColor }} /> : <CopyIcon size={14} />}
        </button>
      </div>
    </div>
  );
});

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
