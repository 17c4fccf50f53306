import { SvelteSet } from "svelte/reactivity";
import { apiPath, apiRequest, toError } from "../lib/api";
import { Changes, FreshReads } from "../lib/fresh-reads";
import { ItemActions } from "../lib/item-actions.svelte";
import { OnTheirWay } from "../lib/on-their-way.svelte";
import { SessionMessages } from "./session-messages.svelte";
import { SerialWrites } from "../lib/serial-writes";
import { ConfirmDialogStore } from "../stores/confirm.svelte";
import { AskState } from "./ask.svelte";
import { AudioPlayerStore } from "./audio-player.svelte";
import { groupSessions } from "./date-groups";
import {
  audioTracks,
  dateTimeText,
  displayName,
  statisticsLine,
  type SessionRecord,
  type SessionsReply,
  type SpeakerSuggestion,
  type StorageTotals,
} from "./session-record";
import { SpeechJobs } from "./speech-jobs.svelte";
import { SummaryState } from "./summary.svelte";
import { lineSeconds, parseTranscript, separatedSpeakers, type TranscriptLine } from "./transcript";

// The Sessions screen: the list of saved meetings and the detail of the selected one.
// A `SessionsScreen` lives as long as the screen is open; only the last loaded list
// outlives it (`SessionListCache`), so a reopened screen shows that list at once.

export const NO_SELECTION_HEADING = "Select a session";

export type SectionName = "speakers" | "recordings" | "summary" | "ask";

type SpeakerNames = Record<string, string>;

/** Speaker names as the backend keeps them (trimmed, blank ones left out), to tell whether two maps name the same. */
function namesKey(names: SpeakerNames): string {
  const named = Object.entries(names).flatMap(([label, name]) => (typeof name === "string" && name.trim() ? [[label, name.trim()]] : []));
  return JSON.stringify(named.sort(([a], [b]) => (a! < b! ? -1 : a! > b! ? 1 : 0)));
}

class SessionListCacheImpl {
  sessions: SessionRecord[] | null = null;
  storage: StorageTotals | null = null;
  /** Renames, made by whichever screen: every screen's list read that may have missed one is read again. */
  readonly renames = new Changes();
  /**
   * A session's renames, from any screen, leave one at a time: the backend keeps the last one
   * made. After a failed one, which the backend may have taken, the open screens read the list again.
   */
  readonly labelWrites = new SerialWrites<string>(() => {
    for (const screen of this.open) void screen.reloadList();
  });
  /** The screens open now. */
  readonly open = new Set<SessionsScreen>();
  /** The label each session's rename on its way sends: a rename box opened meanwhile starts from it. */
  readonly labelsOnTheirWay = new OnTheirWay<string>();
  /** The names each session's save of names on its way sends: its names boxes shown meanwhile start from them. */
  readonly namesOnTheirWay = new OnTheirWay<SpeakerNames>();

  /**
   * A rename that `by` made has ended: show it in the cached list and in every other open
   * screen's (the screen that made it may have been closed and another opened since).
   */
  renamed(id: string, label: string, by: SessionsScreen): void {
    this.sessions = withLabel(this.sessions, id, label);
    for (const screen of this.open) if (screen !== by) screen.sessions = withLabel(screen.sessions, id, label);
    this.renames.changed();
  }
}

function withLabel(sessions: SessionRecord[] | null, id: string, label: string): SessionRecord[] | null {
  return sessions?.map((record) => (record.id === id ? { ...record, label } : record)) ?? null;
}

export const SessionListCache = new SessionListCacheImpl();

export class SessionsScreen {
  /** null until the first list arrives (and nothing was cached). */
  sessions = $state.raw<SessionRecord[] | null>(SessionListCache.sessions);
  storage = $state.raw<StorageTotals | null>(SessionListCache.storage);
  /** True when the first load failed and there is no list to show. */
  listFailed = $state(false);
  listError = $state("");
  combineError = $state("");

  selectedId = $state<string | null>(null);
  heading = $state(NO_SELECTION_HEADING);
  statistics = $state("");
  lines = $state.raw<TranscriptLine[]>([]);
  transcriptStatus = $state("");
  loadingTranscript = $state(false);

  collapsedGroups = new SvelteSet<string>();
  sections = $state<Record<SectionName, boolean>>({ speakers: true, recordings: true, summary: true, ask: true });

  combineSelection = $state<string[]>([]);
  mergeAudioChoice = $state(false);
  combining = $state(false);
  splitting = $state(false);
  mergingAudio = $state(false);
  savingNames = $state(false);
  saveNamesError = $state("");

  renameId = $state<string | null>(null);
  renameText = $state("");

  speakerNames = $state<SpeakerNames>({});
  suggestions = $state.raw<Record<string, SpeakerSuggestion>>({});

  readonly summary = new SummaryState(this);
  readonly ask = new AskState(this);
  readonly speech = new SpeechJobs(this);
  /** Sessions whose move to the Trash is on its way. */
  readonly trashing = new ItemActions();

  /** Each session's split outcome and failed merge of audio: shown under that session only. */
  readonly #splitMessages = new SessionMessages();
  readonly #splitErrors = new SessionMessages();
  readonly #mergeAudioErrors = new SessionMessages();
  #detailLoad = 0;
  /**
   * The selected session's speaker names that the backend may hold, as `namesKey`s: as its record
   * last gave them, and what a save of them sent since. Shown again with any of these, the session
   * keeps the names typed in its boxes.
   */
  #namesHeld = new Set<string>();
  /** List reads; a rename patches its row in place, and a read that may have missed it is read again. */
  readonly #listReads = new FreshReads(SessionListCache.renames);
  /** The screen has closed: what its reads bring changes nothing, neither here nor in the cache. */
  #closed = false;
  readonly #noteLlmError: (error: Error) => boolean;

  /** `noteLlmError` raises the model-unavailable banner for an error that means an unusable model (true then). */
  constructor(options: { noteLlmError?: (error: Error) => boolean } = {}) {
    this.#noteLlmError = options.noteLlmError ?? (() => false);
  }

  noteLlmError(error: Error): boolean {
    return this.#noteLlmError(error);
  }

  get splitMessage(): string {
    return this.#splitErrors.of(this.selectedId) || this.#splitMessages.of(this.selectedId);
  }

  /** The split message says that the split failed. */
  get splitFailed(): boolean {
    return this.#splitErrors.of(this.selectedId) !== "";
  }

  get mergeAudioError(): string {
    return this.#mergeAudioErrors.of(this.selectedId);
  }

  groups = $derived(groupSessions(this.sessions ?? []));
  selected = $derived(this.sessions?.find((record) => record.id === this.selectedId));
  separatedLabels = $derived(separatedSpeakers(this.lines));

  /** When the screen opens. */
  open(): void {
    SessionListCache.open.add(this);
    void this.reloadList();
    void this.speech.loadEngines();
  }

  /** When the screen closes: replies still on their way are dropped. */
  close(): void {
    this.#closed = true;
    this.#detailLoad += 1;
    SessionListCache.open.delete(this);
  }

  /**
   * Load the list; a failure keeps what is shown. An older reply never wins over a newer
   * one, nor over a rename made while it was on its way.
   */
  async reloadList(): Promise<void> {
    if (this.#closed) return;
    try {
      await this.#listReads.read(
        // A read again after the screen closed asks nothing: its reply would be dropped.
        () => (this.#closed ? Promise.resolve(null) : apiRequest<SessionsReply | null>("/sessions")),
        (reply) => {
          if (this.#closed) return;
          this.sessions = Array.isArray(reply?.sessions) ? reply.sessions : [];
          this.storage = reply?.storage ?? null;
          this.listFailed = false;
          SessionListCache.sessions = this.sessions;
          SessionListCache.storage = this.storage;
          this.#keepListed(this.sessions);
        },
      );
    } catch {
      if (this.sessions === null && !this.#closed) this.listFailed = true;
    }
  }

  /** The selections, the detail and the messages keep only sessions that the backend still lists. */
  #keepListed(sessions: readonly SessionRecord[]): void {
    const listed = new Set(sessions.map((record) => record.id));
    if (this.combineSelection.some((id) => !listed.has(id))) this.combineSelection = this.combineSelection.filter((id) => listed.has(id));
    for (const messages of [this.#splitMessages, this.#splitErrors, this.#mergeAudioErrors, this.summary.errors, this.ask.errors]) messages.keepListed(listed);
    if (this.selectedId !== null && !listed.has(this.selectedId)) this.#clearDetail();
    if (this.renameId !== null && !listed.has(this.renameId)) this.cancelRename();
  }

  #record(id: string): SessionRecord | undefined {
    return this.sessions?.find((record) => record.id === id);
  }

  /**
   * Show a session's detail; the newest selection wins over replies still on their way. Shown
   * again (after a merge of its audio, say), the session keeps its blocks' errors, and the names
   * typed in its boxes and not saved yet unless the backend's names have changed since. Its
   * names boxes start from the names that a save on its way sends.
   */
  async select(id: string): Promise<void> {
    if (this.#closed) return;
    const load = ++this.#detailLoad;
    const again = id === this.selectedId;
    this.selectedId = id;
    const record = this.#record(id);
    this.heading = record ? dateTimeText(record) : id;
    this.statistics = statisticsLine(record?.meta);
    this.summary.reset(record?.meta?.summary ?? null);
    this.ask.reset(record?.meta?.ask ?? []);
    const names = record?.meta?.speaker_names ?? {};
    const sending = SessionListCache.namesOnTheirWay.get(id);
    if (!again || !this.#namesHeld.has(namesKey(names))) {
      this.speakerNames = { ...(again ? names : (sending ?? names)) };
      this.saveNamesError = "";
    }
    this.#namesHeld = new Set([namesKey(names), ...(sending ? [namesKey(sending)] : [])]);
    this.suggestions = { ...(record?.meta?.speaker_suggestions ?? {}) };
    this.lines = [];
    this.transcriptStatus = "";
    this.loadingTranscript = false;
    if (record?.transcript !== true) {
      this.transcriptStatus = "No transcript was saved for this session.";
    } else {
      this.loadingTranscript = true;
      try {
        const reply = await apiRequest<{ text?: string } | null>(apiPath`/sessions/${id}/transcript`);
        if (load !== this.#detailLoad) return;
        this.lines = parseTranscript(reply?.text ?? "");
        if (this.lines.length === 0) this.transcriptStatus = "(empty transcript)";
      } catch (failure) {
        if (load !== this.#detailLoad) return;
        this.transcriptStatus = `Couldn't load transcript: ${toError(failure).message}`;
      } finally {
        if (load === this.#detailLoad) this.loadingTranscript = false;
      }
    }
    // The recordings go into the player bar once the transcript is shown.
    if (record && audioTracks(record).length > 0) void AudioPlayerStore.load(record, this.heading);
  }

  /** Load the detail of `id` again when it is still the selected session. */
  async reselect(id: string): Promise<void> {
    if (this.selectedId === id) await this.select(id);
  }

  #clearDetail(): void {
    this.#detailLoad += 1;
    this.selectedId = null;
    this.heading = NO_SELECTION_HEADING;
    this.statistics = "";
    this.lines = [];
    this.transcriptStatus = "";
    this.loadingTranscript = false;
    this.summary.reset(null);
    this.ask.reset([]);
  }

  toggleGroup(name: string): void {
    if (this.collapsedGroups.has(name)) this.collapsedGroups.delete(name);
    else this.collapsedGroups.add(name);
  }

  toggleSection(name: SectionName): void {
    this.sections[name] = !this.sections[name];
  }

  // Renaming -----------------------------------------------------------------------

  /** The box starts from the label that a rename on its way sends, else the record's. */
  startRename(record: SessionRecord): void {
    this.renameId = record.id;
    this.renameText = SessionListCache.labelsOnTheirWay.get(record.id) ?? record.label ?? "";
  }

  cancelRename(): void {
    this.renameId = null;
    this.renameText = "";
  }

  async commitRename(): Promise<void> {
    const id = this.renameId;
    if (id === null) return;
    const label = this.renameText.trim();
    this.cancelRename();
    this.listError = "";
    try {
      const reply = await SessionListCache.labelsOnTheirWay.run(id, label, () =>
        SessionListCache.labelWrites.run(
          () => apiRequest<{ label?: string } | null>(apiPath`/sessions/${id}/label`, { method: "POST", body: { label } }),
          id,
        ),
      );
      this.sessions = withLabel(this.sessions, id, reply?.label ?? "");
      SessionListCache.renamed(id, reply?.label ?? "", this);
      const record = this.#record(id);
      if (record && this.selectedId === id) this.heading = displayName(record);
    } catch (failure) {
      this.listError = `Couldn't rename session: ${toError(failure).message}`;
    }
  }

  // Moving to the Trash --------------------------------------------------------------

  askTrash(record: SessionRecord): void {
    if (this.trashing.running(record.id)) return;
    const recordings = audioTracks(record).length;
    ConfirmDialogStore.ask(
      "Move this session to Trash?",
      `Moves the transcript and ${recordings} recording file(s) from ${dateTimeText(record)} to the Trash. You can restore it, or it's removed for good after the retention period. Extracted tasks and notes are kept.`,
      () => void this.trash(record.id),
      "Move to Trash",
    );
  }

  /** One move of a session at a time: its row's button waits until the list shows where it went. */
  trash(id: string): Promise<void> {
    return this.trashing.run([id], async () => {
      this.listError = "";
      try {
        await apiRequest(apiPath`/sessions/${id}`, { method: "DELETE" });
        this.combineSelection = this.combineSelection.filter((selected) => selected !== id);
        if (this.selectedId === id) {
          this.#clearDetail();
          if (AudioPlayerStore.sessionId === id) AudioPlayerStore.clear();
        }
      } catch (failure) {
        this.listError = `Couldn't delete: ${toError(failure).message}`;
      }
      await this.reloadList();
    });
  }

  // Combining --------------------------------------------------------------------------

  setCombine(id: string, ticked: boolean): void {
    const without = this.combineSelection.filter((selected) => selected !== id);
    this.combineSelection = ticked ? [...without, id] : without;
  }

  askCombine(): void {
    if (this.combineSelection.length < 2 || this.combining) return;
    const ids = [...this.combineSelection].sort();
    const merge = this.mergeAudioChoice;
    ConfirmDialogStore.ask(
      `Combine ${ids.length} sessions?`,
      "Merges them into the earliest session: transcripts are appended in order and " +
        (merge
          ? "each track's audio is concatenated into a single file per track. "
          : "recordings are kept (re-numbered as blocks of the combined session). ") +
        "Use this when one meeting was split by an accidental stop/restart. Any existing summary is cleared so you can re-summarize the full transcript. This can't be undone.",
      () => void this.combine(ids, merge),
      "Combine",
    );
  }

  /**
   * Busy until the list read that follows has answered, after a failure too: the backend may
   * have combined them all the same, and a second press meanwhile would name a session gone.
   */
  async combine(ids: string[], mergeAudio: boolean): Promise<void> {
    if (this.combining) return;
    this.combining = true;
    this.combineError = "";
    try {
      let reply: { id?: string } | null;
      try {
        reply = await apiRequest<{ id?: string } | null>("/sessions/combine", {
          method: "POST",
          body: { session_ids: ids, merge_audio: mergeAudio },
        });
      } catch (failure) {
        this.combineError = `Couldn't combine: ${toError(failure).message}`;
        await this.reloadList();
        return;
      }
      this.combineSelection = [];
      this.mergeAudioChoice = false;
      await this.reloadList();
      if (reply?.id) await this.select(reply.id);
    } finally {
      this.combining = false;
    }
  }

  // Splitting --------------------------------------------------------------------------

  askSplit(at: string): void {
    const id = this.selectedId;
    if (id === null || this.splitting) return;
    ConfirmDialogStore.ask(
      "Split into two sessions here?",
      `Everything from ${at} onward becomes a NEW session, so two meetings recorded as one are separated. The transcript and audio are both cut at this point; the summary is cleared (re-summarize each half if you want).`,
      () => void this.split(id, lineSeconds(at)),
      "Split here",
    );
  }

  /** The outcome shows under the split session, whichever is selected when it comes. */
  async split(id: string, atSeconds: number): Promise<void> {
    if (this.splitting) return;
    this.splitting = true;
    this.#splitMessages.delete(id);
    this.#splitErrors.delete(id);
    try {
      let done: string | null = null;
      try {
        const reply = await apiRequest<{ audio_split?: boolean } | null>(apiPath`/sessions/${id}/split`, {
          method: "POST",
          body: { at_seconds: atSeconds },
        });
        done =
          "Split into two sessions" +
          (reply?.audio_split === false ? " (transcript only — audio left on the first)" : "") +
          ". The second half is now its own saved session.";
      } catch (failure) {
        this.#splitErrors.set(id, `Couldn't split: ${toError(failure).message}`);
      }
      // Also after a failure, as the backend may have split it all the same; a success shows
      // with the list and the detail as the backend then holds them.
      await this.reloadList();
      await this.reselect(id);
      if (done !== null) this.#splitMessages.set(id, done);
    } finally {
      this.splitting = false;
    }
  }

  // Merging audio blocks ---------------------------------------------------------------

  /** Its error shows under its own session; busy until the session is read again, after a failure too. */
  async mergeAudio(): Promise<void> {
    const id = this.selectedId;
    if (id === null || this.mergingAudio) return;
    this.mergingAudio = true;
    this.#mergeAudioErrors.delete(id);
    try {
      try {
        await apiRequest(apiPath`/sessions/${id}/merge-audio`, { method: "POST" });
      } catch (failure) {
        // The backend may have merged them all the same.
        this.#mergeAudioErrors.set(id, `Couldn't merge audio: ${toError(failure).message}`);
      }
      await this.reloadList();
      await this.reselect(id);
    } finally {
      this.mergingAudio = false;
    }
  }

  // Speakers ---------------------------------------------------------------------------

  acceptSuggestion(label: string): void {
    const suggestion = this.suggestions[label];
    if (suggestion) this.speakerNames[label] = suggestion.name;
  }

  /**
   * From the moment the save leaves until it has failed, the backend may hold the sent names or
   * those before, and the session shown again with either keeps what is typed; once stored, it
   * holds the sent ones.
   */
  async saveNames(): Promise<void> {
    const id = this.selectedId;
    if (id === null || this.savingNames) return;
    this.savingNames = true;
    this.saveNamesError = "";
    const names = { ...this.speakerNames };
    this.#namesHeld.add(namesKey(names));
    try {
      await SessionListCache.namesOnTheirWay.run(id, names, () => apiRequest(apiPath`/sessions/${id}/speakers`, { method: "POST", body: { names } }));
      if (this.selectedId === id) this.#namesHeld = new Set([namesKey(names)]);
    } catch (failure) {
      if (this.selectedId === id) this.saveNamesError = `Couldn't save names: ${toError(failure).message}`;
    } finally {
      // Done once the backend has answered; the list read that follows only brings the list up
      // to date (after a failure too: the backend may have stored the names before the call
      // failed, and the boxes keep what was typed).
      this.savingNames = false;
    }
    await this.reloadList();
  }

  // Recordings -------------------------------------------------------------------------

  playRecording(): void {
    const record = this.selected;
    if (record) void AudioPlayerStore.load(record, this.heading);
  }
}
