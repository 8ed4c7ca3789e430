import type { Chat } from "../../../core/chat-store";

const WORDS = "the model reads each request and answers from what it has learned about local files code math and prose".split(" ");

// Stored chats of other conversations, about `chars` characters of JSON in
// all, shaped like real ones: pairs of questions and longer answers.
export function otherChats(chars: number): Chat[] {
  const chats: Chat[] = [];
  let size = 2;
  let n = 0;
  const text = (words: number) => {
    let out = "";
    for (let i = 0; i < words; i++) out += WORDS[(n * 7 + i * 13) % WORDS.length] + (i % 17 === 16 ? ".\n\n" : " ");
    return out;
  };
  while (size < chars) {
    const t = 1_700_000_000_000 + n * 60_000;
    const chat: Chat = { id: `chat_${t}`, title: `Earlier conversation ${n}`, model: "gemma-2b", createdAt: t, updatedAt: t, messages: [] };
    for (let m = 0; m < 5; m++) {
      chat.messages.push({ id: `msg_${t + m}_u`, role: "user", content: text(25), timestamp: t + m });
      chat.messages.push({ id: `msg_${t + m}_a`, role: "assistant", content: text(220), timestamp: t + m });
    }
    const json = JSON.stringify(chat);
    if (size + json.length + 1 > chars) break;
    chats.push(chat);
    size += json.length + 1;
    n++;
  }
  return chats;
}
