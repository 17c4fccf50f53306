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

/** The backend's chords: the defaults overlaid with the reply's (an empty one turns its action off). */
function chordsOf(reply: HotkeysReply | null): Chords {
  const chords: Chords = { ...DEFAULT_HOTKEYS };
  for (const { action } of HOTKEY_ACTIONS) {
    const chord = reply?.hotkeys?.[action];
    if (typeof chord === "string") chords[action] = chord;
  }
  return chords;
}

const readChords = () => apiRequest<HotkeysReply | null>("/config/hotkeys");

export class HotkeysStoreImpl {
  chords = $state<Chords>({ ...DEFAULT_HOTKEYS });
  status = $state<Record<HotkeyAction, HotkeyStatus>>(allStatus("off"));
  errors = $state<Partial<Record<HotkeyAction, string>>>({});
  /** Why the chords could not be read, while nothing has told what the backend holds since. */
  readError = $state("");

  readonly #environment: HotkeysEnvironment;
  /**
   * What the backend holds, as far as the page knows (a read, or a save that succeeded);
   * null before the first read and after a failed save, which the backend may have applied.
   */
  #confirmed = $state.raw<Chords | null>(null);
  #savesRunning = $state(0);
  /** The chords each save on its way sends, oldest first. */
  #sending = $state.raw<Partial<Chords>[]>([]);
  /** An edit dialog captures keys: chords are registered again only on `resume`. */
  #suspended = false;
  #rereading = false;
  /** The chord each action holds with the plugin now. */
  #registered = new Map<HotkeyAction, string>();
  /** Registrations change one run at a time: apply, suspend and resume never overlap. */
  #queue: Promise<void> = Promise.resolve();
  /**
   * Saves leave one at a time, so that the backend keeps the last one made; once they have
   * all answered after one failed, the chords are read again.
   */
  readonly #saves = new SerialWrites(() => void this.#refresh());
  /** Reads of the chords, read again when a save ran while they were on their way. */
  readonly #reads = new FreshReads();

  readonly #handlers: Record<HotkeyAction, () => Promise<void>> = {
    mute: () => RecordingStore.requestMicMute(!RecordingStore.micMuted),
    summary: () => RecordingStore.quickNote("summary"),
    question: () => RecordingStore.quickNote("question"),
  };

  constructor(environment: HotkeysEnvironment = { insideShell, loadPlugin: loadGlobalShortcut }) {
    this.#environment = environment;
  }

  /**
   * The chords the backend holds, as far as the page knows: null before they are read, while
   * a save is on its way, and after a failed save until they are read again.
   */
  get stored(): Readonly<Chords> | null {
    return this.#savesRunning === 0 ? this.#confirmed : null;
  }

  /**
   * The chords as the saves on their way leave them, over those shown: what an edit dialog opened
   * meanwhile starts from and checks a new chord against.
   */
  get latest(): Readonly<Chords> {
    return Object.assign({ ...this.chords }, ...this.#sending);
  }

  /** Read the chords from the backend (the ones shown stay on a failure), then register them. */
  init(): Promise<void> {
    return this.#refresh();
  }

  /** Read the chords again when the last read failed (the settings page opens). */
  readAgainIfFailed(): void {
    if (this.readError === "" || this.#rereading) return;
    this.#rereading = true;
    void this.#refresh().finally(() => (this.#rereading = false));
  }

  async #refresh(): Promise<void> {
    try {
      await this.#reads.read(readChords, (reply) => {
        this.chords = this.#took(chordsOf(reply));
      });
    } catch (failure) {
      if (this.#confirmed === null) this.readError = toError(failure).message;
    }
    await this.apply(this.chords);
  }

  /** The backend holds `chords`. */
  #took(chords: Chords): Chords {
    this.#confirmed = chords;
    this.readError = "";
    return { ...chords };
  }

  /**
   * Store `changes` (new chords by action) with the other chords as the backend holds them,
   * after any save still on its way, then register them. When what the backend holds is not
   * known (never read, or a save failed), the chords are read first, and when they cannot be,
   * nothing is written. A failed write may still have been applied: the chords are read again
   * once the saves have ended.
   */
  async save(changes: Partial<Chords>): Promise<void> {
    const sent = { ...changes };
    this.#savesRunning += 1;
    this.#sending = [...this.#sending, sent];
    try {
      const chords = await this.#reads.change(() => this.#saves.run(() => this.#write(changes)));
      this.#sending = this.#sending.filter((entry) => entry !== sent);
      await this.apply(chords);
    } finally {
      this.#sending = this.#sending.filter((entry) => entry !== sent);
      this.#savesRunning -= 1;
    }
  }

  async #write(changes: Partial<Chords>): Promise<Chords> {
    // A save of every chord (the defaults) needs no read: it writes only what the user chose.
    const whole = HOTKEY_ACTIONS.every(({ action }) => changes[action] !== undefined);
    const others = whole ? DEFAULT_HOTKEYS : (this.#confirmed ?? (await this.#readBeforeSave()));
    const chords: Chords = { ...others, ...changes };
    try {
      await apiRequest("/config/hotkeys", { method: "PUT", body: { hotkeys: { ...chords } } });
    } catch (failure) {
      this.#confirmed = null;
      throw failure;
    }
    return this.#took(chords);
  }

  async #readBeforeSave(): Promise<Chords> {
    let reply: HotkeysReply | null;
    try {
      reply = await readChords();
    } catch (failure) {
      this.readError = toError(failure).message;
      throw new Error(`couldn't read your shortcuts from the backend, so nothing was written (${this.readError})`);
    }
    return this.#took(chordsOf(reply));
  }

  /** Show `chords` and register them, after any registration change still running (while an edit dialog is open, on `resume`). */
  apply(chords: Chords): Promise<void> {
    const copy: Chords = { ...chords };
    this.chords = copy;
    if (this.#suspended) return Promise.resolve();
    return this.#serial(() => this.#register(copy));
  }

  /** Release every chord until `resume` (the edit dialog captures keys meanwhile); statuses stay. */
  suspend(): Promise<void> {
    this.#suspended = true;
    return this.#serial(async () => {
      if (!this.#environment.insideShell) return;
      const plugin = await this.#environment.loadPlugin().catch(() => undefined);
      for (const chord of this.#registered.values()) await plugin?.unregister(chord).catch(() => undefined);
      this.#registered.clear();
    });
  }

  /** Register the current chords again. */
  resume(): Promise<void> {
    this.#suspended = false;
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
