import { invoke } from "../bridge";

// Page interface of the shell's process plugin. Loaded on first use only.

/** Quit in order and start the application again (the newly installed version). */
export async function relaunch(): Promise<void> {
  await invoke("process.restart");
}
