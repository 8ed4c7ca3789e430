import { invoke } from "./invoke";

export async function openUrl(url: string, withProgram?: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url, with: withProgram });
}
