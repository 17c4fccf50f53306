import { SvelteMap, SvelteSet } from "svelte/reactivity";
import { apiPath, apiRequest, toError } from "../lib/api";
import { firstCharacters } from "../lib/format";
import { ItemActions } from "../lib/item-actions.svelte";
import { OnTheirWay } from "../lib/on-their-way.svelte";
import { log } from "../lib/log";
import { SerialWrites } from "../lib/serial-writes";
import { browserSignIn } from "../mcp/sign-in";
import type { McpServerConfig, ToolInfo } from "../mcp/servers";
import { ConfirmDialogStore } from "../stores/confirm.svelte";
import {
  preparedReview,
  storedReview,
  type ArgsReview,
  type FieldOptionsReply,
  type PrepareReply,
  type ToolSchemaReply,
} from "./args-review";
import { inexactNumberPath, tooLarge } from "./args-form";
import { hasStoredArgs, type ExecutionResult, type TaskRecord } from "./records";
import { editBody, TaskEditForm, type PendingEdit } from "./task-edit.svelte";

export type { ArgsReview } from "./args-review";
export { ColumnSortStore } from "./column-sort.svelte";
export type { ExecutionResult, TaskRecord, TaskStatus } from "./records";

// The to-do board's store: every to-do, the to-do trash, and the actions on them.

interface TasksReply {
  tasks?: TaskRecord[];
}

interface ExecuteReply {
  task?: TaskRecord;
  result?: ExecutionResult | null;
}

interface McpReply {
  servers?: McpServerConfig[];
  tools?: Record<string, ToolInfo[]>;
}

export interface FieldSearch {
  field: string;
  query: string;
  tool?: string | null;
  values?: Record<string, unknown> | null;
  reset?: boolean;
}

/**
 * `next` with every record that did not change replaced by the one already
 * shown, so a refresh re-renders only the cards that changed. The whole list
 * is kept when nothing changed.
 */
function reuseUnchanged(previous: TaskRecord[], next: TaskRecord[], texts: WeakMap<TaskRecord, string>): TaskRecord[] {
  const shown = new Map(previous.map((task) => [task.id, task]));
  let same = previous.length === next.length;
  const merged = next.map((task, index) => {
    const text = JSON.stringify(task);
    const old = shown.get(task.id);
    if (old !== undefined && texts.get(old) === text) {
      if (previous[index] !== old) same = false;
      return old;
    }
    texts.set(task, text);
    same = false;
    return task;
  });
  return same ? previous : merged;
}

/** Resolves once `promise` has settled, either way. */
function settled<T>(promise: Promise<T>): Promise<void> {
  return promise.then(
    () => undefined,
    () => undefined,
  );
}

class TaskStoreImpl {
  tasks = $state.raw<TaskRecord[]>([]);
  trash = $state.raw<TaskRecord[]>([]);
  taskTags = $state.raw<string[]>([]);
  mcpTools = $state.raw<string[]>([]);
  /** The edit dialog's opening; null while it is closed. */
  editForm = $state.raw<TaskEditForm | null>(null);
  authRetrying = $state<string | null>(null);
  reviewing = $state<ArgsReview | null>(null);
  preparing = $state<string | null>(null);
  /** Every to-do whose execution (or retry) is running; one per to-do at a time. */
  readonly executing = new SvelteSet<string>();
  /**
   * Per to-do with a move running (until the board has read it), the newest move asked for: the
   * same move pressed again meanwhile sends nothing, while another is the user's newer choice.
   */
  readonly #moving = new SvelteMap<string, { status: string }>();
  error = $state("");
  /**
   * The error shown, when it is a failure on to-dos in the Trash, and the to-dos it is about: a
   * read of the trash that lists none of them any more shows it to be wrong (done after all).
   */
  #trashError: { text: string; about: readonly string[] } | null = null;
  /** The to-do trash is being emptied (until it has been read again). */
  emptyingTrash = $state(false);
  /** "ready" once the to-dos have been read; "failed" while no read has worked yet. */
  loadState = $state<"loading" | "ready" | "failed">("loading");

  /**
   * A to-do's moves leave one at a time, so that the backend keeps the last one the user made.
   * After a failed one, which the backend may have taken, the board is read again.
   */
  readonly #moves = new SerialWrites<string>(() => void this.#refreshAfterChange());
  /** A to-do's edits and tool arguments are saved one at a time, and the board read again after a failed one. */
  readonly #patches = new SerialWrites<string>(() => void this.#refreshAfterChange());
  /** Per to-do, the newest save of the edit dialog that the board has not shown yet. */
  readonly #pendingEdits = new OnTheirWay<PendingEdit>();
  /** Per to-do, the newest save of its tool arguments that the board has not shown yet. */
  readonly #pendingArgs = new OnTheirWay<Pick<TaskRecord, "tool_arguments" | "tool_argument_labels">>();
  #reviewSeq = 0;
  #texts = new WeakMap<TaskRecord, string>();
  #refreshing: Promise<void> | undefined;
  #refreshQueued: Promise<void> | undefined;
  #trashLoads = 0;
  /** To-dos whose permanent delete is on its way. */
  readonly #hardDeletes = new ItemActions();

  // ---- reading -----------------------------------------------------------

  /**
   * Read every to-do. One read runs at a time: a call while one runs waits for
   * one more read after it, which every such call shares, so polls never pile up
   * and the last reply always reflects the latest change. Failures go to the caller.
   */
  refresh(): Promise<void> {
    if (this.#refreshing === undefined) {
      this.#refreshing = this.#read().finally(() => {
        this.#refreshing = undefined;
      });
      return this.#refreshing;
    }
    this.#refreshQueued ??= settled(this.#refreshing).then(() => {
      this.#refreshQueued = undefined;
      return this.refresh();
    });
    return this.#refreshQueued;
  }

  async #read(): Promise<void> {
    let reply: TasksReply | null;
    try {
      reply = await apiRequest<TasksReply | null>("/tasks");
    } catch (failure) {
      if (this.loadState !== "ready") this.loadState = "failed";
      throw failure;
    }
    const next = Array.isArray(reply?.tasks) ? reply.tasks : [];
    this.tasks = reuseUnchanged(this.tasks, next, this.#texts);
    this.loadState = "ready";
    const form = this.editForm;
    const edited = form && this.tasks.find((task) => task.id === form.task.id);
    if (edited) form.follow(edited);
  }

  /** Read the to-do trash; a failure keeps what is shown, an older reply never wins. */
  async loadTrash(): Promise<void> {
    const load = ++this.#trashLoads;
    try {
      const reply = await apiRequest<TasksReply | null>("/tasks?status=rejected");
      if (load !== this.#trashLoads) return;
      this.trash = Array.isArray(reply?.tasks) ? reply.tasks : [];
      const shown = this.#trashError;
      if (shown && this.error === shown.text && !this.trash.some((task) => shown.about.includes(task.id))) this.error = "";
    } catch {
      // background load: keep the list shown
    }
  }

  /** Tool names offered by the enabled tool servers, for the edit dialog. */
  async loadMcpTools(): Promise<void> {
    try {
      const reply = await apiRequest<McpReply | null>("/config/mcp");
      const names: string[] = [];
      for (const server of reply?.servers ?? []) {
        if (server.enabled === false) continue;
        for (const tool of reply?.tools?.[server.id] ?? []) {
          if (tool.name && !names.includes(tool.name)) names.push(tool.name);
        }
      }
      this.mcpTools = names;
    } catch {
      // keep the previous list
    }
  }

  // ---- status and execution --------------------------------------------------

  /**
   * Read the to-dos after a change that has been made, or that failed (the backend may have
   * taken it anyway): a failure of this background read keeps the board as shown and never
   * reports the change itself as failed.
   */
  async #refreshAfterChange(): Promise<void> {
    await this.refresh().catch(() => {});
  }

  /** Write a to-do's status, once its moves sent before have answered. */
  #move(id: string, status: string): Promise<unknown> {
    return this.#moves.run(() => apiRequest(apiPath`/tasks/${id}/status`, { method: "POST", body: { status } }), id);
  }

  /**
   * Move the to-do; refused while its execution or its delete forever runs, or while the same
   * move is its newest one running. It stays moving until the board (and with `reloadTrash`, the Trash screen's list)
   * has been read after it, also after a failure, as the backend may have moved it all the same.
   */
  async setStatus(id: string, status: string, reloadTrash = false): Promise<void> {
    if (this.#moving.get(id)?.status === status || this.executing.has(id) || this.deleting(id)) return;
    const move = { status };
    this.#moving.set(id, move);
    try {
      await this.#move(id, status);
    } catch (failure) {
      this.#showError(`Could not change status: ${toError(failure).message}`, reloadTrash ? [id] : []);
    }
    try {
      await this.#refreshAfterChange();
      if (reloadTrash) await this.loadTrash();
    } finally {
      if (this.#moving.get(id) === move) this.#moving.delete(id);
    }
  }

  /** Show a failure; one on to-dos in the Trash names them (`about`), so a read there can take it back. */
  #showError(text: string, about: readonly string[]): void {
    this.error = text;
    this.#trashError = about.length > 0 ? { text, about } : null;
  }

  isMoving(id: string): boolean {
    return this.#moving.has(id);
  }

  /** The newest move of the to-do still running, until the board has read it. */
  movingTo(id: string): string | undefined {
    return this.#moving.get(id)?.status;
  }

  isExecuting(id: string): boolean {
    return this.executing.has(id);
  }

  /** Run the to-do's tool. Refused while an execution, retry or move of the same to-do runs. */
  async execute(id: string): Promise<void> {
    if (this.executing.has(id) || this.#moving.has(id)) return;
    this.executing.add(id);
    try {
      await this.#execute(id);
    } finally {
      this.executing.delete(id);
    }
  }

  async #execute(id: string): Promise<void> {
    this.error = "";
    try {
      const reply = await apiRequest<ExecuteReply | null>(apiPath`/tasks/${id}/execute`, { method: "POST" });
      await this.#refreshAfterChange();
      if (reply?.task?.status === "failed") {
        this.error = `Execution failed: ${reply.result?.error || "see the card for details"}`;
      }
    } catch (failure) {
      this.error = `Execution failed: ${toError(failure).message}`;
      await this.#refreshAfterChange();
    }
  }

  /** Approve the to-do again and run it; it counts as executing from the start, so it runs once. */
  async retry(id: string): Promise<void> {
    if (this.executing.has(id) || this.#moving.has(id)) return;
    this.executing.add(id);
    try {
      await this.#move(id, "approved");
    } catch (failure) {
      this.error = `Could not retry: ${toError(failure).message}`;
      this.executing.delete(id);
      return;
    }
    try {
      await this.#execute(id);
    } finally {
      this.executing.delete(id);
    }
  }

  // ---- sign-in -------------------------------------------------------------

  /** Browser sign-in to a stored tool server; every failure goes to `onError`. */
  async signIn(serverId: string, onError: (text: string) => void): Promise<boolean> {
    try {
      const reply = await apiRequest<McpReply | null>("/config/mcp");
      const server = reply?.servers?.find((entry) => entry.id === serverId);
      if (!server) {
        onError(`Server "${serverId}" is no longer configured.`);
        return false;
      }
      const outcome = await browserSignIn(server, serverId);
      switch (outcome.kind) {
        case "ok":
          return true;
        case "refused":
          onError(`Could not start sign-in: ${outcome.error || "unknown error"}`);
          return false;
        case "error":
          onError(`Sign-in failed: ${outcome.error || "authorization failed"}`);
          return false;
        case "timeout":
          onError("Timed out waiting for the browser sign-in.");
          return false;
      }
    } catch (failure) {
      onError(`Sign-in failed: ${toError(failure).message}`);
      return false;
    }
  }

  async signInAndRetry(task: TaskRecord): Promise<void> {
    const serverId = task.execution_result?.server_id;
    if (!serverId || this.authRetrying !== null) return;
    this.authRetrying = task.id;
    this.error = "";
    try {
      const signedIn = await this.signIn(serverId, (text) => {
        this.error = text;
      });
      if (signedIn) await this.retry(task.id);
    } finally {
      this.authRetrying = null;
    }
  }

  // ---- deleting ------------------------------------------------------------

  /** A to-do's delete forever, or the emptying of the trash, is on its way: its buttons in the Trash wait for it. */
  deleting(id: string): boolean {
    return this.#hardDeletes.running(id) || (this.emptyingTrash && this.#inTrash(id));
  }

  /** Emptying the trash waits for its to-dos' own calls: it would meet them gone, or they it. */
  get canEmptyTrash(): boolean {
    return this.trash.length > 0 && !this.emptyingTrash && !this.#hardDeletes.anyRunning && !this.trash.some((task) => this.#moving.has(task.id));
  }

  #inTrash(id: string): boolean {
    return this.trash.some((task) => task.id === id);
  }

  /**
   * One press at a time for each to-do: a second one while its delete (or its restore, or the
   * emptying of the trash) runs is ignored, also when confirmed after that began.
   */
  confirmHardDelete(task: TaskRecord): void {
    const busy = () => this.deleting(task.id) || this.movingTo(task.id) !== undefined;
    if (busy()) return;
    const title = firstCharacters(task.task || "this item", 60);
    ConfirmDialogStore.ask(`Permanently delete “${title}”?`, "This can't be undone.", async () => {
      if (busy()) return;
      await this.#hardDeletes.run([task.id], async () => {
        try {
          await apiRequest(apiPath`/tasks/${task.id}`, { method: "DELETE" });
        } catch (failure) {
          this.#showError(`Could not delete: ${toError(failure).message}`, [task.id]);
        }
        await this.loadTrash();
      });
    });
  }

  /** One press at a time: a second confirmation while the trash is being emptied sends nothing. */
  emptyTrash(): void {
    const count = this.trash.length;
    if (!this.canEmptyTrash) return;
    ConfirmDialogStore.ask(`Permanently delete all ${count} to-do${count > 1 ? "s" : ""} in the Trash?`, "This can't be undone.", async () => {
      if (!this.canEmptyTrash) return;
      this.emptyingTrash = true;
      const about = this.trash.map((task) => task.id);
      try {
        await apiRequest("/tasks/archive/clear", { method: "POST" });
      } catch (failure) {
        this.#showError(`Could not empty Trash: ${toError(failure).message}`, about);
      }
      // Busy until the trash is read again, as a second press would meet it emptied.
      await this.loadTrash();
      this.emptyingTrash = false;
    });
  }

  // ---- editing -------------------------------------------------------------

  /** The to-do open in the edit dialog. */
  get editing(): TaskRecord | null {
    return this.editForm?.task ?? null;
  }

  /**
   * Open the edit dialog on a to-do. While a save of it has not reached the board yet, the
   * dialog starts from what that save sends.
   */
  edit(task: TaskRecord): void {
    this.editForm = new TaskEditForm(task, this.#pendingEdits.get(task.id));
    void this.loadMcpTools();
  }

  closeEdit(): void {
    this.editForm = null;
  }

  /**
   * Save the edit dialog's boxes, the ones the user has not changed as the board last read
   * them; refused while this opening's save runs. It leaves once the to-do's saves before it
   * have answered, and closes only the opening it was started from. A failure shows in that
   * opening at once (the board is read again, as the backend may have stored it), or on the
   * board when the dialog has been closed meanwhile.
   */
  async saveEdit(): Promise<void> {
    const form = this.editForm;
    if (form === null || form.saving) return;
    const id = form.task.id;
    const shown = this.tasks.find((task) => task.id === id);
    if (shown) form.follow(shown);
    if (form.text.trim() === "") {
      form.error = "Task can't be empty.";
      return;
    }
    const body = editBody(form.values);
    const stored = form.sending();
    form.error = "";
    form.saving = true;
    const sent = this.#patches.run(() => apiRequest(apiPath`/tasks/${id}`, { method: "PATCH", body }), id);
    const settled = this.#pendingEdits.hold(id, { body, stored: sent.then(() => true, () => false) });
    try {
      await sent;
    } catch (failure) {
      settled();
      form.saving = false;
      const message = `Could not save: ${toError(failure).message}`;
      if (this.editForm === form) form.error = message;
      else this.error = message;
      return;
    }
    stored();
    form.saving = false;
    if (this.editForm === form) this.editForm = null;
    // Until the board shows it, a dialog opened on the to-do starts from what was stored.
    await this.#refreshAfterChange();
    settled();
  }

  // ---- tool arguments ------------------------------------------------------

  /** Open the tool-arguments dialog: from the stored arguments, or from a new draft. */
  async reviewArgs(task: TaskRecord, options: { rebuild?: boolean } = {}): Promise<void> {
    const rebuild = options.rebuild ?? false;
    // Arguments whose save has not reached the board yet are the to-do's, not the card's older ones.
    const saving = this.#pendingArgs.get(task.id);
    if (saving) task = { ...task, ...saving };
    const stored = hasStoredArgs(task);
    log("review_args_click", { id: task.id, preparing: this.preparing, hasArgs: stored, rebuild });
    if (this.preparing !== null) {
      log("review_args_blocked_by_preparing", { id: task.id, preparing: this.preparing });
      return;
    }
    if (stored && !rebuild) {
      let reply: ToolSchemaReply | null = null;
      try {
        reply = await apiRequest<ToolSchemaReply | null>(apiPath`/tasks/${task.id}/tool-schema`);
      } catch {
        // opens without a schema, as plain JSON
      }
      const review = storedReview(++this.#reviewSeq, task, reply);
      this.reviewing = review;
      log("review_args_opened_fastpath", { id: task.id, seq: review.seq, schema: review.schema !== null, missing: review.missing.length });
      return;
    }
    this.preparing = task.id;
    this.error = "";
    let failed = false;
    try {
      const reply = await apiRequest<PrepareReply | null>(apiPath`/tasks/${task.id}/prepare`, { method: "POST" });
      if (reply?.ok !== true) {
        this.error = `Could not prepare arguments: ${reply?.error || "unknown error"}`;
        return;
      }
      const review = preparedReview(++this.#reviewSeq, task, reply);
      // The opener is enabled again before the dialog opens, so focus can go back to it
      // however soon the dialog closes.
      this.preparing = null;
      this.reviewing = review;
      log("review_args_opened_prepare", { id: task.id, seq: review.seq });
      await this.#refreshAfterChange();
    } catch (failure) {
      const message = toError(failure).message;
      this.error = `Could not prepare arguments: ${message}`;
      log("review_args_prepare_error", { id: task.id, error: message });
      failed = true;
    } finally {
      this.preparing = null;
    }
    // The backend may have stored a draft before the call failed.
    if (failed) await this.#refreshAfterChange();
  }

  closeReview(): void {
    this.reviewing = null;
  }

  /** Look values up for one argument on the tool's server; never throws. */
  async searchFieldOptions(taskId: string, search: FieldSearch): Promise<FieldOptionsReply> {
    try {
      const reply = await apiRequest<FieldOptionsReply | null>(apiPath`/tasks/${taskId}/field-options`, {
        method: "POST",
        body: {
          field: search.field,
          query: search.query,
          tool: search.tool ?? null,
          values: search.values ?? null,
          reset: search.reset ?? false,
        },
      });
      return { ...reply, ok: reply?.ok === true, options: Array.isArray(reply?.options) ? reply.options : [] };
    } catch (failure) {
      return { ok: false, options: [], error: toError(failure).message };
    }
  }

  /**
   * Save the open review's arguments; refused while its save runs. A late reply never closes or
   * marks a newer review, and until the board shows them a review opened on the to-do starts
   * from them.
   */
  async saveReviewedArgs(): Promise<void> {
    const review = this.reviewing;
    if (review === null || review.busy) return;
    let parsed: unknown;
    try {
      parsed = JSON.parse(review.argsText);
    } catch {
      review.error = "Not valid JSON.";
      return;
    }
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) {
      review.error = "Arguments must be a JSON object.";
      return;
    }
    const args = parsed as Record<string, unknown>;
    const inexactAt = inexactNumberPath(args);
    if (inexactAt !== null) {
      review.error = tooLarge(inexactAt);
      return;
    }
    const labels = Object.fromEntries(Object.entries(review.labels).filter(([key, text]) => text !== "" && key in args));
    const seq = review.seq;
    const current = () => (this.reviewing?.seq === seq ? this.reviewing : null);
    const id = review.task.id;
    const body = { tool_arguments: args, tool_argument_labels: labels };
    review.busy = true;
    const settled = this.#pendingArgs.hold(id, body);
    try {
      await this.#patches.run(() => apiRequest(apiPath`/tasks/${id}`, { method: "PATCH", body }), id);
      if (current()) this.reviewing = null;
    } catch (failure) {
      // The board is read again, as the backend may have stored the arguments. The review that
      // sent them says why; when it has been closed meanwhile, the board does.
      settled();
      const open = current();
      const message = `Could not save: ${toError(failure).message}`;
      if (open) open.error = message;
      else this.error = message;
      return;
    } finally {
      const open = current();
      if (open) open.busy = false;
    }
    // Until the board shows them, a review opened on the to-do starts from the arguments stored.
    await this.#refreshAfterChange();
    settled();
  }
}

export const TaskStore = new TaskStoreImpl();
