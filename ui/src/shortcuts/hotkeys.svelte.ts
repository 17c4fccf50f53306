import { apiRequest } from "../lib/api";
import { insideShell } from "../lib/bridge";
import { toError } from "../lib/errors";
import { FreshReads } from "../lib/fresh-reads";
import { log } from "../lib/log";
import { loadGlobalShortcut } from "../lib/plugins";
import type { ShortcutEvent, ShortcutHandler } from "../lib/plugins/global-shortcut";
import { SerialWrites } from "../lib/serial-writes";
import { RecordingStore } from "../recording/recording.svelte";
import { DEFAULT_HOTKEYS, HOTKEY_ACTIONS, type Chords, type HotkeyAction } from "./chords";

// The global shortcuts of the in-meeting actions: their chords (kept by the backend),
// their registration with the shell's global-shortcut plugin, and what a press does.

export type HotkeyStatus = "off" | "ok" | "error" | "unsupported";

/** What the store needs of the plugin; tests give a fake. */
export interface ShortcutPlugin {
  register(shortcut: string, handler: ShortcutHandler): Promise<void>;
  unregister(shortcut: string): Promise<void>;
}

export interface HotkeysEnvironment {
  insideShell: boolean;
  loadPlugin: () => Promise<ShortcutPlugin>;
}

interface HotkeysReply {
  hotkeys?: Partial<Record<string, string>>;
}

const allStatus = (status: HotkeyStatus): Record<HotkeyAction, HotkeyStatus> => ({
  mute: status,
  summary: status,
  question: status,
});

export class HotkeysStoreImpl {
  chords = $state<Chords>({ ...DEFAULT_HOTKEYS });
  status = $state<Record<HotkeyAction, HotkeyStatus>>(allStatus("off"));
  errors = $state<Partial<Record<HotkeyAction, string>>>({});

  readonly #environment: HotkeysEnvironment;
  /** The chord each action holds with the plugin now. */
  #registered = new Map<HotkeyAction, string>();
  /** Registrations change one run at a time: apply, suspend and resume never overlap. */
  #queue: Promise<void> = Promise.resolve();
  /** Saves leave one at a time, so that the backend keeps the last one made, as the page shows. */
  readonly #saves = new SerialWrites();
  /** The read of the chords, read again when a save ran while it was on its way. */
  readonly #reads = new FreshReads();

  readonly #handlers: Record<HotkeyAction, () => Promise<void>> = {
    mute: () => RecordingStore.requestMicMute(!RecordingStore.micMuted),
    summary: () => RecordingStore.quickNote("summary"),
    question: () => RecordingStore.quickNote("question"),
  };

  constructor(environment: HotkeysEnvironment = { insideShell, loadPlugin: loadGlobalShortcut }) {
    this.#environment = environment;
  }

  /** Read the chords from the backend (the defaults stay on a failure), then register them. */
  async init(): Promise<void> {
    try {
      await this.#reads.read(
        () => apiRequest<HotkeysReply | null>("/config/hotkeys"),
        (reply) => {
          const chords: Chords = { ...DEFAULT_HOTKEYS };
          for (const { action } of HOTKEY_ACTIONS) {
            const chord = reply?.hotkeys?.[action];
            if (typeof chord === "string") chords[action] = chord;
          }
          this.chords = chords;
        },
      );
    } catch {
      // the chords shown so far stay
    }
    await this.apply(this.chords);
  }

  /**
   * Store `chords` on the backend, after any save still on its way, then register them. A
   * failed write changes nothing.
   */
  async save(chords: Chords): Promise<void> {
    const body = { hotkeys: { ...chords } };
    await this.#reads.change(() => this.#saves.run(() => apiRequest("/config/hotkeys", { method: "PUT", body })));
    await this.apply(chords);
  }

  /** Show `chords` and register them, after any registration change still running. */
  apply(chords: Chords): Promise<void> {
    const copy: Chords = { ...chords };
    this.chords = copy;
    return this.#serial(() => this.#register(copy));
  }

  /** Release every chord (the edit dialog captures keys meanwhile); statuses stay. */
  suspend(): Promise<void> {
    return this.#serial(async () => {
      if (!this.#environment.insideShell) return;
      const plugin = await this.#environment.loadPlugin().catch(() => undefined);
      for (const chord of this.#registered.values()) await plugin?.unregister(chord).catch(() => undefined);
      this.#registered.clear();
    });
  }

  /** Register the current chords again. */
  resume(): Promise<void> {
    return this.#serial(() => this.#register({ ...this.chords }));
  }

  #serial(task: () => Promise<void>): Promise<void> {
    const run = this.#queue.then(task);
    this.#queue = run.catch(() => undefined);
    return run;
  }

  async #register(chords: Chords): Promise<void> {
    if (!this.#environment.insideShell) {
      this.status = allStatus("unsupported");
      return;
    }
    let plugin: ShortcutPlugin | undefined;
    let loadError: unknown;
    try {
      plugin = await this.#environment.loadPlugin();
    } catch (error) {
      loadError = error;
    }
    const wanted = (action: HotkeyAction) => (chords[action] ?? "").trim();
    const settled = (action: HotkeyAction) => this.#registered.get(action) === wanted(action) && this.status[action] === "ok";
    // Release every chord that changes first, so a chord moving from one action to
    // another is free when its new action registers it (any swap of chords applies).
    for (const { action } of HOTKEY_ACTIONS) {
      const held = this.#registered.get(action);
      if (held === undefined || settled(action)) continue;
      await plugin?.unregister(held).catch(() => undefined);
      this.#registered.delete(action);
    }
    for (const { action } of HOTKEY_ACTIONS) {
      const chord = wanted(action);
      if (settled(action)) continue;
      if (chord === "") {
        this.status[action] = "off";
        delete this.errors[action];
        continue;
      }
      try {
        if (!plugin) throw loadError;
        await plugin.register(chord, (event) => this.#pressed(action, event));
        this.#registered.set(action, chord);
        this.status[action] = "ok";
        delete this.errors[action];
      } catch (error) {
        const message = toError(error).message;
        this.status[action] = "error";
        this.errors[action] = message;
        log("hotkey_register_failed", { hotkey: action, error: message }, "warn");
      }
    }
  }

  #pressed(action: HotkeyAction, event: ShortcutEvent): void {
    if (event.state !== "Pressed" || !RecordingStore.active) return;
    void this.#handlers[action]();
  }
}

export const HotkeysStore = new HotkeysStoreImpl();
