import { apiRequest, queryString, toError } from "../lib/api";
import { FreshReads } from "../lib/fresh-reads";
import { ImmediateWrites } from "../lib/immediate-writes";
import { log } from "../lib/log";
import { notifyDesktop } from "../lib/notify";
import { TaskStore } from "../tasks/tasks.svelte";

// The page's single model of the meeting recorder. The backend records and
// transcribes; this store asks it to start and stop, follows its state by
// polling, merges the live transcript lines, keeps the user's choices and
// turns the backend's alerts into notes and desktop notifications.

export type RecorderState = "idle" | "starting" | "recording" | "stopping" | "error";

export interface LiveLine {
  seq?: number;
  ts?: number;
  at?: string;
  speaker?: string;
  text?: string;
  final?: boolean;
}

export interface LiveEvent {
  type?: string;
  seq?: number;
  line?: LiveLine;
}

/** GET /recording/status (and the replies of start, mute and call-audio switch). */
export interface RecordingStatus {
  state: RecorderState | string;
  seconds?: number;
  lines?: LiveLine[];
  events?: LiveEvent[];
  ev?: number;
  reset?: boolean;
  session_id?: string | null;
  levels?: Record<string, number>;
  suppressed_lines?: number;
  mic_muted?: boolean;
  mic_error?: unknown;
  system_audio_error?: { kind?: string } | null;
  system_device?: "system" | number | null;
  alerts?: { kind?: string; text?: string }[];
  llm?: { reachable?: boolean; error?: string } | null;
  error?: string;
  warning?: string;
  model?: string;
  download_mb?: number | null;
  loading_seconds?: number;
}

export interface AudioDevice {
  id: number | string;
  name: string;
  default?: boolean;
  virtual?: boolean;
}

interface StopReply {
  transcript_path?: string | null;
  extraction?: unknown;
}

interface QuickNoteReply {
  note?: { text?: string } | null;
  message?: string;
}

export type QuickNoteKind = "summary" | "question";
export type PermissionPrompt = "" | "mic" | "system";

export const FAST_POLL_MS = 300;
export const SLOW_POLL_MS = 1000;
export const MAX_FAST_FAILURES = 20;
export const NOTE_CLEAR_MS = 8000;
export const REREAD_FIRST_MS = 5000;
export const REREAD_EVERY_MS = 10_000;
export const REREAD_COUNT = 6;

// A failed change's note stays (the user may have made it by a shortcut from another window)
// until the next change of the same control, or another note, takes it away.
const CONSENT_SAVE_FAILED = "Could not save consent preference: ";
const MUTE_FAILED = /^Could not (un)?mute: /;
const CALL_AUDIO_FAILED = "Could not change call-audio capture: ";

const LOOPBACK_NAME = /blackhole|loopback|soundflower|virtual/i;

/** Replies without a session id count as one session of their own. */
const NO_SESSION = Symbol("no session");

const QUICK_NOTE_TITLES: Record<QuickNoteKind, string> = { summary: "Last 5 minutes", question: "Asked of you" };
const QUICK_NOTE_PROGRESS: Record<QuickNoteKind, string> = {
  summary: "Summarizing the last 5 minutes…",
  question: "Finding the question…",
};

function lineOrder(a: LiveLine, b: LiveLine): number {
  return (a.ts ?? 0) - (b.ts ?? 0) || (a.seq ?? 0) - (b.seq ?? 0);
}

/**
 * The transcript after `events`: `bySeq` (every line by its number) is updated in place,
 * `ordered` (the same lines in order) is left as it is. While a recording streams, lines
 * arrive after the last one and final versions replace provisional ones at their place;
 * those are applied without ordering the whole transcript again.
 */
export function withLineEvents(ordered: LiveLine[], bySeq: Map<number, LiveLine>, events: readonly LiveEvent[]): LiveLine[] {
  if (events.length === 0) return ordered;
  const next = ordered.slice();
  let inOrder = true;
  for (const event of events) {
    if (event.type === "retract") {
      if (typeof event.seq === "number" && bySeq.delete(event.seq)) inOrder = false;
      continue;
    }
    const line = event.line;
    if (!line || typeof line.seq !== "number") continue;
    const old = bySeq.get(line.seq);
    bySeq.set(line.seq, line);
    if (!inOrder) continue;
    if (old === undefined) {
      const last = next.at(-1);
      if (last === undefined || lineOrder(last, line) < 0) next.push(line);
      else inOrder = false;
    } else if (lineOrder(old, line) === 0) {
      const index = next.lastIndexOf(old);
      if (index >= 0) next[index] = line;
      else inOrder = false;
    } else {
      inOrder = false;
    }
  }
  return inOrder ? next : [...bySeq.values()].sort(lineOrder);
}

function numberOrNull(text: string): number | null {
  if (text.trim() === "") return null;
  const value = Number(text);
  return Number.isFinite(value) ? value : null;
}

class RecordingStoreImpl {
  // Raw: the transcript can hold thousands of lines, replaced as a whole on every reply.
  status = $state.raw<RecordingStatus>({ state: "idle", seconds: 0, lines: [] });
  note = $state("");
  noteIsError = $state(false);
  transcriptOpen = $state(false);
  devices = $state.raw<AudioDevice[]>([]);
  devicesOk = $state(true);
  deviceError = $state("");
  selectedDevice = $state("default");
  othersNative = $state(false);
  othersLoopbacks = $state.raw<AudioDevice[]>([]);
  captureOthers = $state(false);
  selectedSystemDevice = $state("");
  consentOpen = $state(false);
  consentGiven = $state(false);
  consentDontAsk = $state(false);
  othersBusy = $state(false);
  permissionPrompt = $state<PermissionPrompt>("");
  micMuted = $state(false);
  micBusy = $state(false);
  quickBusy = $state<"" | QuickNoteKind>("");
  busy = $state(false);

  #lines = new Map<number, LiveLine>();
  /** `#lines` in transcript order; replaced, never changed, once published in `status`. */
  #ordered: LiveLine[] = [];
  #sessionId: string | null | undefined = undefined;
  #eventCounter = 0;
  #failedPolls = 0;
  #pollTimer: ReturnType<typeof setTimeout> | undefined;
  #noteTimer: ReturnType<typeof setTimeout> | undefined;
  #micLoss: { session: string | null | typeof NO_SESSION } | undefined;
  #pendingStart = false;
  #initialized = false;
  /** The standing consent is written as soon as it changes: a read that may have missed a write is read again. */
  readonly #consentReads = new FreshReads();
  /**
   * Quick clicks leave one write at a time; once all have answered the box shows what the
   * backend holds, read again after a failed write (which the backend may have taken).
   */
  readonly #consentWrites = new ImmediateWrites<boolean>({
    initial: false,
    send: (dontAsk) => apiRequest("/config/consent", { method: "PUT", body: { others_dont_ask: dontAsk } }),
    show: (dontAsk) => (this.consentDontAsk = dontAsk),
    reads: this.#consentReads,
    reread: () => this.#readConsent(),
  });
  // Every status request takes a ticket when it is sent; a reply older than one
  // already applied is dropped, so overlapping polls cannot undo newer events. Its
  // alerts are not: the backend sends each alert in one reply only.
  #ticket = 0;
  #appliedTicket = 0;
  /**
   * The last ticket taken before the latest mute change ended: a reply to such a request may
   * have been read before the backend took the change, so its `mic_muted` is not shown.
   */
  #muteSettledTicket = 0;

  // Derived, not a getter over `status`: every poll replaces `status`, and whatever
  // shows only this flag (the record bar's pickers, say) need not be redone for it.
  readonly active = $derived(this.status.state === "starting" || this.status.state === "recording");

  get needsLoopbackPicker(): boolean {
    return this.captureOthers && !this.othersNative && this.othersLoopbacks.length > 0;
  }

  get realDevices(): AudioDevice[] {
    return this.devices.filter((device) => !device.virtual);
  }

  get othersNote(): string {
    if (!this.captureOthers) return "";
    if (!this.othersNative && this.othersLoopbacks.length === 0) {
      return "Call audio needs the native helper (macOS 13+) or BlackHole. Heads up: recording other participants may require their consent.";
    }
    return "Recording other participants — this may require their consent depending on your location.";
  }

  setNote(text: string, { isError = false, autoClear = false }: { isError?: boolean; autoClear?: boolean } = {}): void {
    this.note = text;
    this.noteIsError = isError;
    if (this.#noteTimer !== undefined) clearTimeout(this.#noteTimer);
    this.#noteTimer = undefined;
    if (autoClear && text !== "") {
      this.#noteTimer = setTimeout(() => {
        this.#noteTimer = undefined;
        if (this.note === text) this.note = "";
      }, NOTE_CLEAR_MS);
    }
  }

  /** Once, when the backend is connected. */
  async init(): Promise<void> {
    if (this.#initialized) return;
    this.#initialized = true;
    window.addEventListener("focus", () => void this.poll());
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible") void this.poll();
    });
    const devices = this.loadDevices();
    const consent = this.#readConsent().catch(() => {});
    const polled = this.poll();
    this.startPolling();
    await Promise.all([devices, consent, polled]);
  }

  /** The standing consent as the backend holds it; a failure is the caller's. */
  #readConsent(): Promise<boolean> {
    return this.#consentReads.read(
      () => apiRequest<{ others_dont_ask?: unknown } | null>("/config/consent", { silent: true }),
      (reply) => {
        const dontAsk = reply?.others_dont_ask === true;
        this.#consentWrites.read(dontAsk);
        this.consentDontAsk = dontAsk;
      },
    );
  }

  async loadDevices(): Promise<boolean> {
    const keptDevice = this.selectedDevice;
    const keptSystemDevice = this.selectedSystemDevice;
    try {
      const reply = await apiRequest<{ devices?: AudioDevice[] } | null>("/recording/devices");
      const devices = Array.isArray(reply?.devices) ? reply.devices : [];
      if (devices.length === 0) throw new Error("no input devices found");
      this.devices = devices;
      this.devicesOk = true;
      this.deviceError = "";
      this.othersNative = devices.some((device) => device.virtual && device.id === "system");
      const real = devices.filter((device) => !device.virtual);
      this.othersLoopbacks = real.filter((device) => LOOPBACK_NAME.test(device.name ?? ""));
      const stillThere = keptDevice === "default" || real.some((device) => String(device.id) === keptDevice);
      if (!stillThere) {
        const systemDefault = real.find((device) => device.default);
        this.selectedDevice = systemDefault ? String(systemDefault.id) : "default";
      }
      if (!this.othersLoopbacks.some((device) => String(device.id) === keptSystemDevice)) {
        const first = this.othersLoopbacks[0];
        this.selectedSystemDevice = first ? String(first.id) : "";
      }
      return true;
    } catch (error) {
      this.devices = [];
      this.devicesOk = false;
      this.deviceError = `Audio unavailable: ${toError(error).message}`;
      return false;
    }
  }

  // --- status replies ---------------------------------------------------------------

  #takeTicket(): number {
    this.#ticket += 1;
    return this.#ticket;
  }

  #applyIfCurrent(reply: RecordingStatus | null, ticket: number): void {
    if (!reply || typeof reply !== "object") return;
    this.#showAlerts(reply);
    if (ticket <= this.#appliedTicket) return;
    this.#appliedTicket = ticket;
    this.#apply(reply, ticket);
  }

  /** The reply's one-time alerts, shown once whether or not the reply is applied. */
  #showAlerts(reply: RecordingStatus): void {
    for (const alert of Array.isArray(reply.alerts) ? reply.alerts : []) {
      if (alert?.kind !== "question") continue;
      const text = String(alert.text ?? "");
      this.setNote(`Question for you: ${text}`, { autoClear: true });
      void notifyDesktop("Question for you", text);
      log("question_alert_shown");
    }
  }

  #apply(reply: RecordingStatus, ticket: number): void {
    const wasActive = this.active;
    const hadAudioError = Boolean(this.status.system_audio_error);

    if ("session_id" in reply && reply.session_id !== this.#sessionId) {
      this.#sessionId = reply.session_id;
      this.#lines.clear();
      this.#ordered = [];
      if (!Array.isArray(reply.lines) && reply.reset !== true) this.#eventCounter = 0;
    }

    if (Array.isArray(reply.lines)) {
      this.#lines.clear();
      for (const line of reply.lines) this.#lines.set(typeof line.seq === "number" ? line.seq : this.#lines.size, line);
      this.#ordered = [...this.#lines.values()].sort(lineOrder);
    } else if (Array.isArray(reply.events)) {
      this.#ordered = withLineEvents(this.#ordered, this.#lines, reply.events);
    }

    if (typeof reply.ev === "number") this.#eventCounter = reply.ev;

    // A reply without new lines keeps the same list, so the transcript has nothing to redo.
    this.status = { ...reply, lines: this.#ordered };

    // While a mute change is on its way the switch keeps the user's choice; the
    // change's own reply (or its failure) settles it, and a reply whose request left
    // before that may not know of the change.
    const knowsMute = !this.micBusy && ticket > this.#muteSettledTicket;
    if (typeof reply.mic_muted === "boolean" && knowsMute) this.micMuted = reply.mic_muted;

    if (reply.system_audio_error && !hadAudioError) {
      this.captureOthers = false;
      if (reply.system_audio_error.kind === "screen_recording_permission") {
        this.permissionPrompt = "system";
        log("system_audio_permission_denied");
      } else {
        log("system_audio_lost", { kind: reply.system_audio_error.kind });
        void notifyDesktop("Recording issue", "Lost call audio (Others) — recording your microphone only.");
      }
    }

    if (reply.mic_error) {
      const session = "session_id" in reply ? (reply.session_id ?? null) : NO_SESSION;
      if (reply.state === "recording" && !(this.#micLoss && this.#micLoss.session === session)) {
        this.#micLoss = { session };
        log("recording_mic_unavailable_ui");
        void notifyDesktop("Recording issue", "Lost the microphone — another app may be using it. Reconnecting…");
      }
    } else {
      this.#micLoss = undefined;
    }

    if (wasActive && !this.active) {
      this.consentGiven = false;
      this.micMuted = false;
    }
  }

  /** GET /recording/status and apply it (before a start or stop, and in re-reads). */
  async #applyFreshStatus(): Promise<void> {
    const ticket = this.#takeTicket();
    this.#applyIfCurrent(await apiRequest<RecordingStatus>("/recording/status"), ticket);
  }

  // --- polling ------------------------------------------------------------------------

  async poll(): Promise<void> {
    const ticket = this.#takeTicket();
    try {
      const reply = await apiRequest<RecordingStatus>(`/recording/status${queryString({ since_ev: this.#eventCounter })}`, {
        silent: true,
      });
      this.#failedPolls = 0;
      this.#applyIfCurrent(reply, ticket);
    } catch {
      this.#failedPolls += 1;
    }
    this.#schedulePoll();
  }

  startPolling(): void {
    if (this.#pollTimer === undefined) this.#schedulePoll();
  }

  #schedulePoll(): void {
    if (this.#pollTimer !== undefined) clearTimeout(this.#pollTimer);
    const delay = this.active && this.#failedPolls <= MAX_FAST_FAILURES ? FAST_POLL_MS : SLOW_POLL_MS;
    this.#pollTimer = setTimeout(() => {
      this.#pollTimer = undefined;
      void this.poll();
    }, delay);
  }

  // --- start and stop -----------------------------------------------------------------

  /** The record button: stops a running recording, else starts one. */
  async toggle(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      const current = await apiRequest<RecordingStatus | null>("/recording/status");
      // Only looked at, not applied; the alerts it carries come in no other reply.
      if (current && typeof current === "object") this.#showAlerts(current);
      if (current?.state === "starting" || current?.state === "recording") {
        await this.#stop();
      } else if (this.captureOthers && !this.consentGiven && !this.consentDontAsk) {
        this.#pendingStart = true;
        this.consentOpen = true;
      } else if (await this.#micPreflight()) {
        await this.#start();
      }
    } catch (error) {
      this.setNote(`Recording error: ${toError(error).message}`, { isError: true });
    } finally {
      this.busy = false;
    }
  }

  async #stop(): Promise<void> {
    this.setNote("Finishing transcription…");
    try {
      const reply = await apiRequest<StopReply | null>("/recording/stop", { method: "POST" });
      const parts: string[] = [];
      if (reply?.transcript_path) parts.push("Transcript saved");
      if (typeof reply?.extraction === "string" && reply.extraction) parts.push(reply.extraction);
      this.setNote(parts.join(" · "), { autoClear: true });
      await this.#applyFreshStatus();
      // A finished recording adds to-dos. The list is a background load: its failure
      // must not turn the saved recording into a recording error, nor its wait keep the
      // record button busy once the stop is shown.
      void TaskStore.refresh().catch(() => {});
    } catch (error) {
      // The shell stopped waiting (its read time-out) while the backend goes on finishing.
      if (!/backend read failed/i.test(toError(error).message)) throw error;
      log("recording_stop_finalize_backgrounded");
      this.setNote("Transcript saved · finishing summary in the background…", { autoClear: true });
      this.#startRereads();
    }
  }

  #startRereads(): void {
    let done = 0;
    const reread = () => {
      done += 1;
      // Each on its own: the to-dos are read also when the status read fails.
      this.#applyFreshStatus().catch(() => {});
      TaskStore.refresh().catch(() => {});
      if (done < REREAD_COUNT) setTimeout(reread, REREAD_EVERY_MS);
    };
    setTimeout(reread, REREAD_FIRST_MS);
  }

  async #micPreflight(): Promise<boolean> {
    let reply: { granted?: unknown } | null;
    try {
      reply = await apiRequest<{ granted?: unknown } | null>("/recording/preflight_mic", { method: "POST" });
    } catch {
      return true; // a backend without preflight support never blocks recording
    }
    if (reply?.granted === true) return true;
    this.permissionPrompt = "mic";
    log("mic_permission_denied");
    return false;
  }

  async #callAudioPreflight(): Promise<boolean> {
    if (!this.othersNative) return true;
    this.othersBusy = true;
    try {
      const reply = await apiRequest<{ granted?: unknown } | null>("/recording/preflight_system_audio", { method: "POST" });
      if (reply?.granted === true) return true;
      this.captureOthers = false;
      this.permissionPrompt = "system";
      return false;
    } catch {
      return true;
    } finally {
      this.othersBusy = false;
    }
  }

  #deviceArgument(): number | null {
    return this.selectedDevice === "default" ? null : numberOrNull(this.selectedDevice);
  }

  #callAudioArgument(): "system" | number | null {
    if (!this.captureOthers) return null;
    if (this.othersNative) return "system";
    return numberOrNull(this.selectedSystemDevice);
  }

  async #start(): Promise<void> {
    this.busy = true;
    this.setNote("");
    try {
      const ticket = this.#takeTicket();
      const reply = await apiRequest<RecordingStatus>("/recording/start", {
        method: "POST",
        body: { device: this.#deviceArgument(), system_device: this.#callAudioArgument() },
      });
      this.#applyIfCurrent(reply, ticket);
      this.transcriptOpen = true;
      this.startPolling();
    } catch (error) {
      this.setNote(`Recording error: ${toError(error).message}`, { isError: true });
    } finally {
      this.busy = false;
    }
  }

  // --- call audio and consent -----------------------------------------------------------

  async #switchCallAudio(): Promise<void> {
    this.othersBusy = true;
    if (this.noteIsError && this.note.startsWith(CALL_AUDIO_FAILED)) this.setNote("");
    try {
      const ticket = this.#takeTicket();
      const reply = await apiRequest<RecordingStatus>("/recording/system_device", {
        method: "POST",
        body: { system_device: this.#callAudioArgument() },
      });
      this.#applyIfCurrent(reply, ticket);
    } catch (error) {
      this.setNote(CALL_AUDIO_FAILED + toError(error).message, { isError: true });
      // The recorder may have switched all the same: the switch follows what it now records.
      await this.poll();
      this.captureOthers = this.status.system_device !== null && this.status.system_device !== undefined;
    } finally {
      this.othersBusy = false;
    }
  }

  /** The "Record others" switch. */
  async requestCaptureOthers(on: boolean): Promise<void> {
    if (!on) {
      this.captureOthers = false;
      if (this.active) await this.#switchCallAudio();
      return;
    }
    if (!this.consentDontAsk && !this.consentGiven) {
      this.consentOpen = true;
      return;
    }
    this.captureOthers = true;
    if (this.consentDontAsk && !this.consentGiven) log("capture_others_consent", { confirmed: true, standing: true });
    if ((await this.#callAudioPreflight()) && this.active) await this.#switchCallAudio();
  }

  async consentConfirmed(dontAsk = false): Promise<void> {
    this.consentOpen = false;
    this.consentGiven = true;
    this.captureOthers = true;
    log("capture_others_consent", { confirmed: true, dont_ask: dontAsk });
    if (dontAsk) void this.setConsentDontAsk(true);
    if (this.#pendingStart) {
      this.#pendingStart = false;
      if (!(await this.#micPreflight())) return;
      await this.#callAudioPreflight(); // a denial only switches call audio off
      await this.#start();
      return;
    }
    if ((await this.#callAudioPreflight()) && this.active) await this.#switchCallAudio();
  }

  /** Also when the consent dialog is dismissed in any other way. */
  async consentCancelled(): Promise<void> {
    this.consentOpen = false;
    this.captureOthers = false;
    log("capture_others_consent", { confirmed: false });
    if (!this.#pendingStart) return;
    this.#pendingStart = false;
    if (!(await this.#micPreflight())) return;
    const started = this.#start();
    // After the start has cleared the note, so that this one stays.
    this.setNote("Recording without other participants' audio.", { autoClear: true });
    await started;
  }

  /**
   * The box moves at once; when its write fails it shows what the backend holds. A change
   * takes away the note of an earlier failed one.
   */
  async setConsentDontAsk(value: boolean): Promise<void> {
    if (!value) this.consentGiven = false;
    if (this.noteIsError && this.note.startsWith(CONSENT_SAVE_FAILED)) this.setNote("");
    try {
      await this.#consentWrites.write(value);
    } catch (error) {
      this.setNote(CONSENT_SAVE_FAILED + toError(error).message, { isError: true });
    }
  }

  async loopbackChanged(): Promise<void> {
    if (this.active && this.captureOthers) await this.#switchCallAudio();
  }

  // --- in-meeting actions ---------------------------------------------------------------

  /**
   * A press while a change is on its way is ignored. A failed change may still have been taken
   * by the recorder: the switch moves back, and then shows what a status read now gives.
   */
  async requestMicMute(muted: boolean): Promise<void> {
    if (!this.active || this.micBusy) return;
    this.micBusy = true;
    if (this.noteIsError && MUTE_FAILED.test(this.note)) this.setNote("");
    const old = this.micMuted;
    this.micMuted = muted;
    let failed = false;
    try {
      const ticket = this.#takeTicket();
      const reply = await apiRequest<RecordingStatus>("/recording/mic_muted", { method: "POST", body: { muted } });
      this.micBusy = false;
      this.#applyIfCurrent(reply, ticket);
    } catch (error) {
      failed = true;
      this.micMuted = old;
      this.setNote(`Could not ${muted ? "mute" : "unmute"}: ${toError(error).message}`, { isError: true });
    } finally {
      this.micBusy = false;
      this.#muteSettledTicket = this.#ticket;
    }
    // Its ticket is newer than the change, so the reply moves the switch.
    if (failed) await this.poll();
  }

  async quickNote(kind: QuickNoteKind): Promise<void> {
    if (this.status.state !== "recording" || this.quickBusy !== "") return;
    this.quickBusy = kind;
    this.setNote(QUICK_NOTE_PROGRESS[kind]);
    try {
      const reply = await apiRequest<QuickNoteReply | null>("/recording/quick_note", { method: "POST", body: { kind } });
      const title = QUICK_NOTE_TITLES[kind];
      const found = reply?.note?.text;
      if (found) {
        const text = kind === "question" ? `Asked of you: ${found}` : found;
        this.setNote(text);
        void notifyDesktop(title, text);
      } else {
        const text = reply?.message || "Nothing found.";
        this.setNote(text, { autoClear: true });
        void notifyDesktop(title, text);
      }
    } catch (error) {
      this.setNote(`Quick note failed: ${toError(error).message}`, { isError: true, autoClear: true });
    } finally {
      this.quickBusy = "";
    }
  }
}

export type { RecordingStoreImpl };
export const RecordingStore = new RecordingStoreImpl();
