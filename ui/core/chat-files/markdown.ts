import type { Chat, ChatMessage, ChatSource } from "../chat-store";
import { NEW_CHAT_TITLE } from "../chat-defaults";

const pad = (n: number) => String(n).padStart(2, "0");

// Local time, as the reader would write it down: 2026-12-18 09:05.
export function localDateTime(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function localDate(ms: number): string {
  return localDateTime(ms).slice(0, 10);
}

function source(s: ChatSource): string {
  const where = s.pageOrSection ? `, ${s.pageOrSection}` : "";
  const snippet = s.snippet.trim() === "" ? "" : ` — “${s.snippet.replace(/\s+/g, " ").trim()}”`;
  return `- ${s.filename}${where}${snippet}`;
}

// How an answer ended, when it did not end by itself.
function mark(m: ChatMessage): string | null {
  if (m.stopped) return "*Stopped.*";
  if (m.interrupted !== undefined) return `*Cut short: ${m.interrupted}*`;
  if (m.error) return "*The answer failed.*";
  return null;
}

// The chat as a person would read it: the title, the date, each turn under
// its speaker, the version of each answer that is shown, and its sources.
// Text is written as it was typed or answered, math and code included.
export function chatMarkdown(chat: Chat): string {
  const out = [`# ${chat.title.trim() || NEW_CHAT_TITLE}`, "", `*${localDateTime(chat.createdAt)}*`];
  for (const m of chat.messages) {
    if (m.role === "user") {
      out.push("", "## You", "", m.content);
      continue;
    }
    const versions = m.versions && m.versions.length > 1 ? ` (answer ${(m.version ?? 0) + 1} of ${m.versions.length})` : "";
    const model = m.model ? ` — ${m.model}` : "";
    out.push("", `## Assistant${model}${versions}`, "");
    if (m.content !== "") out.push(m.content);
    const note = mark(m);
    if (note) out.push(...(m.content !== "" ? [""] : []), note);
    if (m.sources && m.sources.length > 0) out.push("", "**Sources**", "", ...m.sources.map(source));
  }
  return `${out.join("\n")}\n`;
}

// Windows refuses these as file names, whatever follows the dot.
const RESERVED = /^(con|prn|aux|nul|com[0-9]|lpt[0-9])$/i;
const NAME_LENGTH = 80;

// A file name for the title that every system takes: no separators, no
// characters Windows refuses, no dot or space at the end, not too long.
export function fileNameFor(title: string, extension: string, fallback = "Chat"): string {
  // eslint-disable-next-line no-control-regex
  let name = title.replace(/[<>:"/\\|?*\u0000-\u001f\u007f]/g, " ").replace(/\s+/g, " ").trim();
  name = [...name].slice(0, NAME_LENGTH).join("").replace(/[. ]+$/, "").replace(/^[. ]+/, "");
  if (name === "" || RESERVED.test(name.split(".")[0]!)) name = name === "" ? fallback : `${name} (chat)`;
  return `${name}.${extension}`;
}
