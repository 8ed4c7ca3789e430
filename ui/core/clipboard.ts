// The ways text leaves the interface (the document disables selection), by
// what the caller is told.

// Rejects when the clipboard is missing or refuses: for callers that show
// whether the copy happened.
export function writeClipboard(text: string): Promise<void> {
  try {
    const clipboard = navigator.clipboard;
    if (!clipboard) return Promise.reject(new Error("clipboard unavailable"));
    return clipboard.writeText(text);
  } catch (error) {
    return Promise.reject(error);
  }
}

// Never fails: for callers that show their mark either way. Where the
// asynchronous clipboard is missing or refuses (a page not counted as secure),
// a hidden text box and the older copy command stand in.
export function copyTextWithFallback(text: string): void {
  writeClipboard(text).catch(() => copyThroughSelection(text));
}

function copyThroughSelection(text: string): void {
  try {
    const box = document.createElement("textarea");
    box.value = text;
    box.setAttribute("readonly", "");
    box.style.position = "fixed";
    box.style.opacity = "0";
    document.body.appendChild(box);
    box.select();
    document.execCommand("copy");
    box.remove();
  } catch {
    // Nothing to tell the user: the mark is shown regardless.
  }
}
