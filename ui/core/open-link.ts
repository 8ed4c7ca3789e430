import { inHost, openExternal } from "./bridge/host";

// Links go to the system's default handler through the host. Without the
// host, or when its opener refuses, the browser opens them in a new window.
export async function openLink(url: string): Promise<void> {
  if (inHost()) {
    try {
      await openExternal(url);
      return;
    } catch (error) {
      console.error("Failed to open link:", error);
    }
  }
  window.open(url, "_blank", "noopener,noreferrer");
}
