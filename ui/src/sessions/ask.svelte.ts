import { apiPath, apiRequest, runJob, toError } from "../lib/api";
import { ItemActions } from "../lib/item-actions.svelte";
import { ConfirmDialogStore } from "../stores/confirm.svelte";
import type { AskEntry, SessionRecord } from "./session-record";
import { SessionMessages } from "./session-messages.svelte";

// The Ask block: questions about the selected session or about all of them. The asking
// state belongs to the screen: one question at a time, tied to its request id, so the
// answer to a stopped or replaced question is dropped.

export type AskScope = "session" | "all";

export interface PendingQuestion {
  question: string;
  scope: AskScope;
  /** Shown only while this session is selected. */
  sessionId: string;
}

interface Selection {
  readonly selectedId: string | null;
  /** The selected session's record, as the list last read it. */
  readonly selected: SessionRecord | undefined;
  reloadList(): Promise<void>;
  /** True when the error means the model is unusable; that is then reported elsewhere. */
  noteLlmError(error: Error): boolean;
}

/** "· searched 6, read 2 sessions" after a question asked across all sessions. */
export function searchedText(entry: AskEntry): string {
  const read = entry.sessions_read?.length ?? 0;
  return `· searched ${entry.sessions_searched ?? "all"}${read > 0 ? `, read ${read}` : ""} sessions`;
}

export function newRequestId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return `ask-${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

export class AskState {
  thread = $state.raw<AskEntry[]>([]);
  pending = $state.raw<PendingQuestion | null>(null);
  currentRequest = $state<string | null>(null);
  asking = $state(false);
  /** Each session's failed question or clear, until the user asks or clears there again. */
  readonly errors = new SessionMessages();
  /** Sessions whose thread is being cleared: a second confirmation meanwhile sends nothing. */
  readonly clearing = new ItemActions();
  input = $state("");
  allSessions = $state(false);
  /** Bumped whenever the end of the thread should scroll into view. */
  scrollTick = $state(0);

  readonly screen: Selection;

  constructor(screen: Selection) {
    this.screen = screen;
  }

  /** The selected session's failed question or clear. */
  get error(): string {
    return this.errors.of(this.screen.selectedId);
  }

  /** The selected session changed, or was shown again: show its saved thread (its error stays with it). */
  reset(thread: AskEntry[]): void {
    this.thread = thread;
  }

  async ask(): Promise<void> {
    const question = this.input.trim();
    const id = this.screen.selectedId;
    if (!question || id === null || this.currentRequest !== null) return;
    const scope: AskScope = this.allSessions ? "all" : "session";
    const requestId = newRequestId();
    this.input = "";
    this.pending = { question, scope, sessionId: id };
    this.currentRequest = requestId;
    this.asking = true;
    this.errors.delete(id);
    this.scrollTick += 1;
    try {
      const result = await runJob<{ status: string; entry?: AskEntry }>(apiPath`/sessions/${id}/ask`, {
        question,
        scope,
        request_id: requestId,
      });
      if (this.currentRequest !== requestId) return;
      if (this.screen.selectedId === id && result.entry) {
        this.thread = [...this.thread, result.entry];
        this.scrollTick += 1;
      }
    } catch (failure) {
      if (this.currentRequest !== requestId) return;
      const error = toError(failure);
      if (!this.screen.noteLlmError(error)) this.errors.set(id, error.message);
      if (this.screen.selectedId === id && this.input === "") this.input = question;
      return;
    } finally {
      // The question ends with its answer shown: the list read that follows only keeps the list up to date.
      if (this.currentRequest === requestId) {
        this.pending = null;
        this.asking = false;
        this.currentRequest = null;
      }
    }
    await this.screen.reloadList();
  }

  stop(): void {
    const requestId = this.currentRequest;
    if (requestId === null) return;
    const pending = this.pending;
    this.currentRequest = null;
    this.pending = null;
    this.asking = false;
    if (pending && this.input === "") this.input = pending.question;
    void apiRequest("/sessions/ask/cancel", { method: "POST", body: { request_id: requestId } }).catch(() => {});
  }

  askClear(): void {
    const id = this.screen.selectedId;
    if (id === null) return;
    ConfirmDialogStore.ask(
      "Clear this thread?",
      "Removes all questions and answers saved with this session. The transcript and summary are kept.",
      () => void this.clearThread(id),
      "Clear",
    );
  }

  clearThread(id: string): Promise<void> {
    return this.clearing.run([id], () => this.#clearThread(id));
  }

  async #clearThread(id: string): Promise<void> {
    this.errors.delete(id);
    try {
      await apiRequest(apiPath`/sessions/${id}/ask`, { method: "DELETE" });
    } catch (failure) {
      this.errors.set(id, toError(failure).message);
      // The backend may have cleared it all the same: the thread shows what the list then holds.
      await this.screen.reloadList();
      if (this.screen.selectedId === id) this.thread = this.screen.selected?.meta?.ask ?? [];
      return;
    }
    if (this.screen.selectedId === id) this.thread = [];
    await this.screen.reloadList();
  }
}
