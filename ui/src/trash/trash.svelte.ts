import { apiPath, apiRequest, toError } from "../lib/api";
import { formatDateTime } from "../lib/format";
import { ItemActions } from "../lib/item-actions.svelte";
import { ItemErrors } from "../lib/item-errors.svelte";
import { ConfirmDialogStore } from "../stores/confirm.svelte";

// Sessions moved to the Trash: restore them or delete them for good. The
// store outlives its screen; the screen reloads it each time it opens.

export interface TrashedSession {
  id: string;
  started_at?: string | null;
  transcript?: boolean;
  audio?: unknown[];
  deleted_at?: string | null;
}

interface TrashReply {
  trash?: TrashedSession[];
  retention_days?: number;
}

export const DEFAULT_RETENTION_DAYS = 30;

/** The keys of the errors about the whole list: a failed read, a failed emptying. */
const LOAD = Symbol("load");
const EMPTY = Symbol("empty");

class TrashStoreImpl {
  sessions = $state<TrashedSession[]>([]);
  retentionDays = $state(DEFAULT_RETENTION_DAYS);
  /** A load has ended (well or not) at least once. */
  loaded = $state(false);
  /** The trash is being emptied: one press at a time. */
  emptying = $state(false);
  #loadRequest = 0;
  /** Each session's restore or permanent delete takes one press at a time. */
  readonly #actions = new ItemActions();
  readonly #errors = new ItemErrors();

  /** What failed, one failure a line; each stays while the session it is about is in the Trash. */
  get error(): string {
    return this.#errors.text;
  }

  /** Whether a call about the session runs, its own or the emptying of the trash (its buttons are disabled meanwhile). */
  busy(id: string): boolean {
    return this.emptying || this.#actions.running(id);
  }

  /** Emptying waits for the sessions' own calls: it would meet them gone, or they it. */
  get canEmpty(): boolean {
    return this.sessions.length > 0 && !this.emptying && !this.#actions.anyRunning;
  }

  /** Read the list; it clears only the errors it shows to be wrong. */
  async load(): Promise<void> {
    const request = ++this.#loadRequest;
    try {
      const reply = await apiRequest<TrashReply | null>("/sessions/trash");
      if (request !== this.#loadRequest) return;
      this.sessions = reply?.trash ?? [];
      this.retentionDays = typeof reply?.retention_days === "number" ? reply.retention_days : DEFAULT_RETENTION_DAYS;
      this.#errors.listed(this.sessions.map((session) => session.id));
    } catch (error) {
      if (request === this.#loadRequest) this.#errors.set(LOAD, `Couldn't load trashed sessions: ${toError(error).message}`, []);
    } finally {
      this.loaded = true;
    }
  }

  restore(id: string): Promise<void> {
    // The backend may have restored it before the call failed: the list shows what it holds.
    return this.#act(id, () => apiRequest(apiPath`/sessions/${id}/restore`, { method: "POST" }), "Couldn't restore session");
  }

  purge(session: TrashedSession): void {
    if (this.busy(session.id)) return;
    ConfirmDialogStore.ask(
      "Delete this session permanently?",
      "This removes the transcript and recordings for good. This can't be undone.",
      () => this.#act(session.id, () => apiRequest(apiPath`/sessions/trash/${session.id}`, { method: "DELETE" }), "Couldn't delete session"),
      "Delete permanently",
    );
  }

  /** Run `call` about the session, then read the list, also after a failure (said as `failed`). */
  async #act(id: string, call: () => Promise<unknown>, failed: string): Promise<void> {
    if (this.emptying) return;
    await this.#actions.run([id], async () => {
      await this.#errors.outcome(id, failed, call);
      await this.load();
    });
  }

  empty(): void {
    const count = this.sessions.length;
    if (!this.canEmpty) return;
    ConfirmDialogStore.ask(
      `Permanently delete all ${count} trashed session${count > 1 ? "s" : ""}?`,
      "This removes their transcripts and recordings for good. This can't be undone.",
      () => this.#emptyNow(),
      "Delete all",
    );
  }

  async #emptyNow(): Promise<void> {
    if (!this.canEmpty) return;
    this.emptying = true;
    const ids = this.sessions.map((session) => session.id);
    // Its error stays while any session it was about is still in the Trash.
    await this.#errors.outcome(EMPTY, "Couldn't empty trashed sessions", () => apiRequest("/sessions/trash", { method: "DELETE" }), ids);
    try {
      await this.load();
    } finally {
      this.emptying = false;
    }
  }
}

export const TrashStore = new TrashStoreImpl();

/** "Auto-removed after 30 days", "… after 1 day", "… after never" (0 keeps them). */
export function retentionText(days: number): string {
  if (days === 0) return "Auto-removed after never";
  return `Auto-removed after ${days} day${days === 1 ? "" : "s"}`;
}

/** "transcript · 2 recordings · deleted <when>", "empty", … */
export function trashDetails(session: TrashedSession): string {
  const parts: string[] = [];
  if (session.transcript) parts.push("transcript");
  const recordings = session.audio?.length ?? 0;
  if (recordings > 0) parts.push(`${recordings} recording${recordings > 1 ? "s" : ""}`);
  let text = parts.length > 0 ? parts.join(" · ") : "empty";
  if (session.deleted_at) text += ` · deleted ${formatDateTime(session.deleted_at, session.deleted_at)}`;
  return text;
}

/** When the session started, in local time; its id when that is unknown. */
export function trashStarted(session: TrashedSession): string {
  return formatDateTime(session.started_at, session.id);
}
