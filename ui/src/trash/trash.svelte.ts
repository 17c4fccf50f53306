import { apiPath, apiRequest, toError } from "../lib/api";
import { formatDateTime } from "../lib/format";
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

class TrashStoreImpl {
  sessions = $state<TrashedSession[]>([]);
  retentionDays = $state(DEFAULT_RETENTION_DAYS);
  error = $state("");
  /** A load has ended (well or not) at least once. */
  loaded = $state(false);
  #loadRequest = 0;

  /** Reload the list; `keepError` keeps a failure shown through the reload that follows it. */
  async #reload(keepError: boolean): Promise<void> {
    const request = ++this.#loadRequest;
    try {
      const reply = await apiRequest<TrashReply | null>("/sessions/trash");
      if (request !== this.#loadRequest) return;
      this.sessions = reply?.trash ?? [];
      this.retentionDays = typeof reply?.retention_days === "number" ? reply.retention_days : DEFAULT_RETENTION_DAYS;
      if (!keepError) this.error = "";
    } catch (error) {
      if (request === this.#loadRequest) this.error = `Couldn't load trashed sessions: ${toError(error).message}`;
    } finally {
      this.loaded = true;
    }
  }

  load(): Promise<void> {
    return this.#reload(false);
  }

  async restore(id: string): Promise<void> {
    let failed = false;
    try {
      await apiRequest(apiPath`/sessions/${id}/restore`, { method: "POST" });
    } catch (error) {
      // The backend may have restored it before the call failed: the list shows what it holds.
      failed = true;
      this.error = `Couldn't restore session: ${toError(error).message}`;
    }
    await this.#reload(failed);
  }

  purge(session: TrashedSession): void {
    ConfirmDialogStore.ask(
      "Delete this session permanently?",
      "This removes the transcript and recordings for good. This can't be undone.",
      () => this.#purgeNow(session.id),
      "Delete permanently",
    );
  }

  async #purgeNow(id: string): Promise<void> {
    let failed = false;
    try {
      await apiRequest(apiPath`/sessions/trash/${id}`, { method: "DELETE" });
    } catch (error) {
      failed = true;
      this.error = `Couldn't delete session: ${toError(error).message}`;
    }
    await this.#reload(failed);
  }

  empty(): void {
    const count = this.sessions.length;
    if (count === 0) return;
    ConfirmDialogStore.ask(
      `Permanently delete all ${count} trashed session${count > 1 ? "s" : ""}?`,
      "This removes their transcripts and recordings for good. This can't be undone.",
      () => this.#emptyNow(),
      "Delete all",
    );
  }

  async #emptyNow(): Promise<void> {
    let failed = false;
    try {
      await apiRequest("/sessions/trash", { method: "DELETE" });
    } catch (error) {
      failed = true;
      this.error = `Couldn't empty trashed sessions: ${toError(error).message}`;
    }
    await this.#reload(failed);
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
