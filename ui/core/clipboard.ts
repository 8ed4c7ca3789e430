// The one way text leaves the interface: the document disables selection.
export function writeClipboard(text: string): Promise<void> {
  try {
    const clipboard = navigator.clipboard;
    if (!clipboard) return Promise.reject(new Error("clipboard unavailable"));
    return clipboard.writeText(text);
  } catch (error) {
    return Promise.reject(error);
  }
}
