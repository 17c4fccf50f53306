import { invoke } from "../bridge";

// Page interface of the shell's opener plugin. Loaded on first use only.

/** Hand a link to the system's browser or mail program. */
export async function openUrl(url: string): Promise<void> {
  await invoke("opener.open_url", { url });
}
