import { invoke, listen } from "../bridge";

// Page interface of the shell's global-shortcut plugin. Loaded on first use only.
// The shell reports every press and release of a registered chord as the event
// "global-shortcut" {shortcut, state}, with the chord text as it was registered.

export type ShortcutState = "Pressed" | "Released";

export interface ShortcutEvent {
  shortcut: string;
  state: ShortcutState;
}

export type ShortcutHandler = (event: ShortcutEvent) => void;

const handlers = new Map<string, ShortcutHandler>();
let listening: Promise<unknown> | undefined;

function startListening(): Promise<unknown> {
  listening ??= listen<ShortcutEvent>("global-shortcut", (event) => handlers.get(event.shortcut)?.(event)).catch(
    (error: unknown) => {
      listening = undefined;
      throw error;
    },
  );
  return listening;
}

/** Register `shortcut` system-wide; rejects with the shell's text when the system refuses it. */
export async function register(shortcut: string, handler: ShortcutHandler): Promise<void> {
  await startListening();
  await invoke("global_shortcut.register", { shortcut });
  handlers.set(shortcut, handler);
}

/** Release `shortcut`; one that is not registered is no error. */
export async function unregister(shortcut: string): Promise<void> {
  handlers.delete(shortcut);
  await invoke("global_shortcut.unregister", { shortcut });
}

/** Whether this page holds `shortcut`. */
export async function isRegistered(shortcut: string): Promise<boolean> {
  return (await invoke("global_shortcut.is_registered", { shortcut })) === true;
}
