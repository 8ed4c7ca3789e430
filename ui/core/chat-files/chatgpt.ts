import type { Chat, ChatMessage } from "../chat-store";
import { NEW_CHAT_TITLE, titleFromQuestion } from "../chat-defaults";
import { DEFAULT_MODEL } from "../models/catalog";
import type { ReadEntry } from "./chats-file";

/*
 * The conversations.json of ChatGPT's data export: a list of conversations,
 * each a tree of messages in `mapping` (node id → { message, parent,
 * children }) with `current_node` naming the last message of the branch the
 * user saw. That branch becomes the chat. Text is kept as written; anything
 * else (images, files, tool output, code run) is named in place, in brackets,
 * so the reader sees that something was there.
 */

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const seconds = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) && v > 0 ? Math.round(v * 1000) : null);

// Whether a parsed file looks like the export: a list whose entries carry a
// message tree. An empty list is not taken for one.
export function isConversationList(v: unknown): v is unknown[] {
  return Array.isArray(v) && v.length > 0 && v.some((c) => isObject(c) && isObject(c.mapping));
}

// Parts that are not text, as the reader is told of them.
function namePart(part: Obj): string {
  const type = typeof part.content_type === "string" ? part.content_type : "";
  if (type === "image_asset_pointer") return "[image not imported]";
  if (type.startsWith("audio")) return "[audio not imported]";
  if (type.startsWith("video")) return "[video not imported]";
  return `[${type || "attachment"} not imported]`;
}

// The text of one message, with what is not text named where it was.
function messageText(message: Obj): string {
  const content = isObject(message.content) ? message.content : {};
  const type = typeof content.content_type === "string" ? content.content_type : "";
  const pieces: string[] = [];
  if (type === "text" || type === "multimodal_text") {
    for (const part of Array.isArray(content.parts) ? content.parts : []) {
      if (typeof part === "string") {
        if (part !== "") pieces.push(part);
      } else if (isObject(part)) {
        pieces.push(namePart(part));
      }
    }
  } else if (type === "code" && typeof content.text === "string") {
    const language = typeof content.language === "string" && content.language !== "unknown" ? content.language : "";
    pieces.push(`[code run by the assistant]\n\`\`\`${language}\n${content.text}\n\`\`\``);
  } else if (type !== "") {
    pieces.push(`[${type.replace(/_/g, " ")} not imported]`);
  }
  const metadata = isObject(message.metadata) ? message.metadata : {};
  for (const file of Array.isArray(metadata.attachments) ? metadata.attachments : []) {
    const name = isObject(file) && typeof file.name === "string" ? file.name : "a file";
    pieces.push(`[file not imported: ${name}]`);
  }
  return pieces.join("\n\n");
}

// The messages of the branch shown, oldest first. A current node missing from
// the tree (a damaged export) falls back to the last child at every step
// from the root: the branch written last.
function branch(mapping: Obj, current: unknown): Obj[] {
  let id: string | null = typeof current === "string" && isObject(mapping[current]) ? current : null;
  if (id === null) {
    const root = Object.keys(mapping).find((k) => {
      const node = mapping[k];
      return isObject(node) && (typeof node.parent !== "string" || !isObject(mapping[node.parent]));
    });
    id = root ?? null;
    const seen = new Set<string>();
    while (id !== null && !seen.has(id)) {
      seen.add(id);
      const node = mapping[id] as Obj;
      const children = Array.isArray(node.children) ? node.children.filter((c) => typeof c === "string" && isObject(mapping[c])) : [];
      if (children.length === 0) break;
      id = children[children.length - 1] as string;
    }
  }
  const path: Obj[] = [];
  const seen = new Set<string>();
  while (id !== null && !seen.has(id) && isObject(mapping[id])) {
    seen.add(id);
    const node = mapping[id] as Obj;
    path.push(node);
    id = typeof node.parent === "string" ? node.parent : null;
  }
  return path.reverse();
}

const TOOL_OUTPUT = "[tool output not imported]";

export function chatFromConversation(v: unknown, index: number): ReadEntry {
  const title = isObject(v) && typeof v.title === "string" ? v.title : null;
  if (!isObject(v) || !isObject(v.mapping)) return { unreadable: { title, why: "it holds no message tree" } };
  const rawId = typeof v.conversation_id === "string" ? v.conversation_id : typeof v.id === "string" ? v.id : null;
  if (rawId === null || rawId === "") return { unreadable: { title, why: "it has no id" } };
  const created = seconds(v.create_time);

  const messages: ChatMessage[] = [];
  let lastTime = created ?? 0;
  for (const node of branch(v.mapping, v.current_node)) {
    const message = node.message;
    if (!isObject(message)) continue;
    const author = isObject(message.author) ? message.author.role : null;
    const metadata = isObject(message.metadata) ? message.metadata : {};
    // The system prompt and the user's standing instructions are not turns of the conversation.
    if (author === "system" || metadata.is_visually_hidden_from_conversation === true) continue;
    const role = author === "user" ? "user" : "assistant";
    const text = author === "tool" ? TOOL_OUTPUT : messageText(message);
    if (text === "") continue;
    const time = seconds(message.create_time) ?? lastTime;
    lastTime = time;
    const previous = messages[messages.length - 1];
    // Tool calls and their output come as several messages in a row; they
    // read as one turn.
    if (previous?.role === role) {
      const merged = { ...previous };
      if (!(text === TOOL_OUTPUT && previous.content.endsWith(TOOL_OUTPUT))) merged.content = `${previous.content}\n\n${text}`;
      if (merged.model === undefined && role === "assistant" && typeof metadata.model_slug === "string" && metadata.model_slug !== "") {
        merged.model = metadata.model_slug;
      }
      messages[messages.length - 1] = merged;
      continue;
    }
    const id = typeof message.id === "string" && message.id !== "" ? message.id : `msg_${index}_${messages.length}`;
    const entry: ChatMessage = { id, role, content: text, timestamp: time };
    if (role === "assistant" && typeof metadata.model_slug === "string" && metadata.model_slug !== "") entry.model = metadata.model_slug;
    messages.push(entry);
  }
  if (messages.length === 0) return { empty: true };
  const firstAsked = messages.find((m) => m.role === "user")?.content.trim();
  const chat: Chat = {
    id: `chatgpt_${rawId}`,
    title: title !== null && title.trim() !== "" ? title : firstAsked ? titleFromQuestion(firstAsked) : NEW_CHAT_TITLE,
    model: DEFAULT_MODEL,
    createdAt: created ?? messages[0]!.timestamp,
    updatedAt: seconds(v.update_time) ?? lastTime,
    messages,
  };
  return { chat };
}
