// What a chat starts with when nothing else is known.
export const NEW_CHAT_TITLE = "New conversation";

// A chat is named after the start of its first question.
const TITLE_LENGTH = 32;
export const titleFromQuestion = (text: string): string => text.slice(0, TITLE_LENGTH);
