import type { ChatMessage } from "../chat-store";
import type { ChatOptions, RequestMessage } from "../engine-client";
import type { ChatSettings } from "./chat-settings";
import { withExcerpts } from "../documents/retrieval";

export const ERROR_PREFIX = "Offline engine error: ";

// An answer that holds no text of the model's: a failure (stored before the
// failure was marked, as its text with the prefix) or nothing at all.
export function isNoAnswer(m: ChatMessage): boolean {
  return m.role === "assistant" && (m.error === true || m.content === "" || m.content.startsWith(ERROR_PREFIX));
}

// The conversation as the model is sent it, each question with the excerpts
// that went with it. An exchange the model never
// answered goes without its question too: the model never wrote the failure
// text, and most chat templates refuse two user turns in a row.
export function requestHistory(messages: readonly ChatMessage[]): RequestMessage[] {
  const sent: RequestMessage[] = [];
  for (const m of messages) {
    if (isNoAnswer(m)) {
      if (sent.at(-1)?.role === "user") sent.pop();
      continue;
    }
    sent.push({ role: m.role, content: m.excerpts === undefined ? m.content : withExcerpts(m.excerpts, m.content) });
  }
  return sent;
}

// The system prompt, when there is one, opens every conversation sent.
export function withSystemPrompt(prompt: string, messages: RequestMessage[]): RequestMessage[] {
  return prompt.trim() === "" ? messages : [{ role: "system", content: prompt }, ...messages];
}

export function chatOptions(s: Pick<ChatSettings, "temperature" | "maxTokens">): ChatOptions {
  return { temperature: s.temperature, maxTokens: s.maxTokens };
}
