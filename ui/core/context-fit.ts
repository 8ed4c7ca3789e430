// Keeping a long conversation within the engine's context. The engine refuses
// a request longer than its context outright; the conversation still has to
// get an answer, so the oldest turns that do not fit are left out of the
// request (never out of the stored chat), and the newest user message always
// goes. Token counts are estimated from the text with a ratio the engine
// itself taught: its refusal says how many tokens the request had.
export interface ChatTurn {
  role: string;
  content: string;
}

export interface ContextLimit {
  /** The engine's context, in tokens. */
  contextTokens: number;
  /** Tokens per character of message text, as last measured. */
  tokensPerChar: number;
}

// Role markers and separators the chat template adds around each message.
const MESSAGE_OVERHEAD_TOKENS = 8;
// Room left for the answer: the request's max_tokens, or a quarter of a small context.
export const ANSWER_TOKENS = 2048;
// The ratio is measured on the text that was sent; older text may pack worse.
const ESTIMATE_MARGIN = 1.15;

const cost = (m: ChatTurn, limit: ContextLimit) =>
  Math.ceil(m.content.length * limit.tokensPerChar) + MESSAGE_OVERHEAD_TOKENS;

/** The budget for the request's messages: the context less the room kept for the answer. */
export function promptBudget(contextTokens: number): number {
  return contextTokens - Math.min(ANSWER_TOKENS, Math.floor(contextTokens / 4));
}

// The system messages a conversation opens with: they always go, first.
function pinned(messages: readonly ChatTurn[]): number {
  let n = 0;
  while (n < messages.length && messages[n]!.role === "system") n++;
  return n;
}

// When the conversation no longer fits, it is cut down to this share of the
// room, so that the next several questions fit again without another cut.
// The engine keeps what it has read and reads only what follows the first
// change, so a request must open the way the one before did: dropping one
// turn per question would change the opening every time and have the engine
// read the whole conversation again for each.
const CUT_TO_SHARE = 0.5;

/**
 * The messages sent for a conversation that may not fit: the system
 * messages it opens with, then the turns from a start that moves only when
 * the conversation from it no longer fits. Where that start is depends only
 * on the messages and the limit: the conversation is replayed one question
 * at a time, and each time it outgrew the budget the start moved to the
 * first user message from which it takes half the room. The system messages,
 * the newest user message and whatever follows it always go, fitting or not.
 */
export function fitToContext<T extends ChatTurn>(messages: readonly T[], limit: ContextLimit): T[] {
  const lead = pinned(messages);
  let lastUser = messages.length - 1;
  while (lastUser >= lead && messages[lastUser]!.role !== "user") lastUser--;
  if (lastUser <= lead) return messages.slice();
  const budget = promptBudget(limit.contextTokens);
  let fixed = 0;
  for (let i = 0; i < lead; i++) fixed += cost(messages[i]!, limit);
  const target = fixed + Math.floor((budget - fixed) * CUT_TO_SHARE);
  // upTo[i - lead]: the cost of the turns before message i.
  const upTo = [0];
  for (let i = lead; i < messages.length; i++) upTo.push(upTo.at(-1)! + cost(messages[i]!, limit));
  const span = (from: number, to: number) => fixed + upTo[to - lead]! - upTo[from - lead]!;
  let start = lead;
  for (let q = lead; q <= lastUser; q++) {
    if (messages[q]!.role !== "user") continue;
    // The request of question q: up to it, or for the newest, to the end.
    const end = q === lastUser ? messages.length : q + 1;
    if (span(start, end) <= budget) continue;
    while (start < q && (messages[start]!.role !== "user" || span(start, end) > target)) start++;
  }
  return [...messages.slice(0, lead), ...messages.slice(start)];
}

/** What an engine's refusal of a request longer than its context says, or null for any other failure. */
export function contextRefusal(status: number, body: string): { promptTokens: number; contextTokens: number } | null {
  if (status !== 400) return null;
  try {
    const error = (JSON.parse(body) as { error?: { n_prompt_tokens?: unknown; n_ctx?: unknown } } | null)?.error;
    if (typeof error?.n_prompt_tokens === "number" && typeof error.n_ctx === "number" && error.n_ctx > 0) {
      return { promptTokens: error.n_prompt_tokens, contextTokens: error.n_ctx };
    }
  } catch {
    // Not JSON: the message may still say it.
  }
  const said = /request \((\d+) tokens\) exceeds the available context size \((\d+) tokens\)/.exec(body);
  return said ? { promptTokens: Number(said[1]), contextTokens: Number(said[2]) } : null;
}

/** The limit learned from a refusal of `sent`. */
export function learnLimit(sent: readonly ChatTurn[], refusal: { promptTokens: number; contextTokens: number }): ContextLimit {
  const chars = sent.reduce((n, m) => n + m.content.length, 0);
  const text = Math.max(1, refusal.promptTokens - sent.length * MESSAGE_OVERHEAD_TOKENS);
  return { contextTokens: refusal.contextTokens, tokensPerChar: (text / Math.max(1, chars)) * ESTIMATE_MARGIN };
}

/**
 * `sent` without its oldest turn: its opening system messages and the
 * messages from its second user message on, or null when there is none.
 */
export function dropOldestTurn<T extends ChatTurn>(sent: readonly T[]): T[] | null {
  const lead = pinned(sent);
  for (let i = lead + 1; i < sent.length; i++) if (sent[i]!.role === "user") return [...sent.slice(0, lead), ...sent.slice(i)];
  return null;
}
