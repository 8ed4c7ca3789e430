// Long chats for tests that restore one: read in Chromium and in the real window.

// Two long chats: answers with math and code, and one-line messages, of
// which the first few do not fill the view.
export function longChats() {
  const rich = [];
  const short = [];
  for (let i = 0; i < 25; i++) {
    rich.push({ id: `r${i}_u`, role: "user", content: `Question ${i}`, timestamp: i });
    rich.push({
      id: `r${i}_a`,
      role: "assistant",
      content: `Step ${i}: $S_{${i}} = \\frac{n(n+1)}{2}$\n\n$$\n\\int_0^{${i}} x^2\\,dx\n$$\n\n\`\`\`python\nprint(${i})\n\`\`\`\n\nEnd of answer ${i}.`,
      timestamp: i,
    });
    short.push({ id: `s${i}_u`, role: "user", content: `Question ${i}`, timestamp: i });
    short.push({ id: `s${i}_a`, role: "assistant", content: `End of answer ${i}.`, timestamp: i });
  }
  const chat = (id, messages) => ({ id, title: id, model: "gemma-2b", createdAt: 1, updatedAt: 2, messages });
  return [
    { name: "with math and code", chat: chat("chat_rich", rich) },
    { name: "of one-line messages", chat: chat("chat_short", short) },
  ];
}
