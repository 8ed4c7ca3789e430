import { writeClipboard } from "../core/clipboard";

// Copying never reports failure: the caller shows its mark either way. Where
// the asynchronous clipboard is missing (a page not counted as secure), a
// hidden text box and the older copy command stand in.
export function copyText(text: string): void {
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
