import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeBackend, HttpError, type Route } from "../../tests/backend";
import { removeFakeShell, type CommandHandler } from "../../tests/shell";
import type { TaskRecord } from "./records";

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
});

const todo = (id: string, more: Partial<TaskRecord> = {}): TaskRecord => ({ id, task: `To-do ${id}`, status: "approved", ...more });

async function freshStore(routes: Record<string, Route>, commands: Record<string, CommandHandler> = {}) {
  const backend = fakeBackend(routes, { "opener.open_url": () => null, ...commands });
  vi.resetModules();
  const { TaskStore } = await import("./tasks.svelte");
  const { ConfirmDialogStore } = await import("../stores/confirm.svelte");
  const { flushFrontendLog } = await import("../lib/log");
  // The opener's page interface loads on first use; load it now so that fake timers
  // do not run ahead of the module load.
  await (await import("../lib/plugins")).loadOpener();
  return { backend, TaskStore, ConfirmDialogStore, flushFrontendLog };
}

async function loggedEvents(backend: ReturnType<typeof fakeBackend>, flush: () => Promise<void>) {
  await flush();
  return backend.shell
    .calls("backend_request")
    .filter((call) => call.path === "/diagnostics/log")
    .flatMap((call) => (JSON.parse(String(call.body)) as { entries: { event: string; fields: Record<string, unknown> }[] }).entries);
}

type TaskStoreLike = Awaited<ReturnType<typeof freshStore>>["TaskStore"];

const requestCount = (backend: ReturnType<typeof fakeBackend>, key: string) => backend.requests.filter((request) => request === key).length;

describe("refresh", () => {
  it("runs one read at a time and shares one follow-up read among the calls made meanwhile", async () => {
    const replies = [deferred(), deferred()];
    let reads = 0;
    const { backend, TaskStore } = await freshStore({ "GET /tasks": () => replies[reads++]!.promise });
    const first = TaskStore.refresh();
    const waiting = [TaskStore.refresh(), TaskStore.refresh(), TaskStore.refresh()];
    expect(requestCount(backend, "GET /tasks")).toBe(1);
    replies[0]!.release({ tasks: [todo("a")] });
    await first;
    expect(TaskStore.tasks.map((task) => task.id)).toEqual(["a"]);
    await vi.waitFor(() => expect(requestCount(backend, "GET /tasks")).toBe(2));
    replies[1]!.release({ tasks: [todo("a"), todo("b")] });
    await Promise.all(waiting);
    expect(requestCount(backend, "GET /tasks")).toBe(2);
    expect(TaskStore.tasks.map((task) => task.id)).toEqual(["a", "b"]);
  });

  it("keeps the records that did not change, and the whole list when nothing changed", async () => {
    let tasks = [todo("a"), todo("b", { status: "pending" })];
    const { TaskStore } = await freshStore({ "GET /tasks": () => ({ tasks }) });
    await TaskStore.refresh();
    const [a, b] = TaskStore.tasks;
    const list = TaskStore.tasks;
    await TaskStore.refresh();
    expect(TaskStore.tasks).toBe(list);
    tasks = [todo("a"), todo("b", { status: "approved" })];
    await TaskStore.refresh();
    expect(TaskStore.tasks[0]).toBe(a);
    expect(TaskStore.tasks[1]).not.toBe(b);
    expect(TaskStore.tasks[1]!.status).toBe("approved");
  });

  it("passes a failure to the caller and keeps the board; the load state says whether it ever loaded", async () => {
    let fail = true;
    const { TaskStore } = await freshStore({ "GET /tasks": () => (fail ? new HttpError(503, "starting") : { tasks: [todo("a")] }) });
    await expect(TaskStore.refresh()).rejects.toThrow("503 starting");
    expect(TaskStore.loadState).toBe("failed");
    fail = false;
    await TaskStore.refresh();
    fail = true;
    await expect(TaskStore.refresh()).rejects.toThrow();
    expect([TaskStore.loadState, TaskStore.tasks.length]).toEqual(["ready", 1]);
  });
});

describe("status and execution", () => {
  it("encodes ids in paths", async () => {
    const { backend, TaskStore } = await freshStore({ "POST /tasks/a%2F..%3Fx/status": () => ({ ok: true }), "GET /tasks": () => ({ tasks: [] }) });
    await TaskStore.setStatus("a/..?x", "approved");
    expect(backend.requests).toEqual(["POST /tasks/a%2F..%3Fx/status", "GET /tasks"]);
    expect(TaskStore.error).toBe("");
  });

  it.each([
    { name: "reply says failed with text", execute: () => ({ task: { status: "failed" }, result: { error: "repo missing" } }), error: "Execution failed: repo missing" },
    { name: "reply says failed without text", execute: () => ({ task: { status: "failed" }, result: { error: "" } }), error: "Execution failed: see the card for details" },
    { name: "call fails", execute: () => new HttpError(500, "boom"), error: "Execution failed: 500 boom" },
    { name: "shell fails", execute: () => { throw "backend not ready"; }, error: "Execution failed: backend not ready" },
    { name: "success", execute: () => ({ task: { status: "executed" }, result: {} }), error: "" },
  ])("execute: $name", async ({ execute, error }) => {
    const { TaskStore } = await freshStore({ "POST /tasks/t1/execute": execute, "GET /tasks": () => ({ tasks: [] }) });
    TaskStore.error = "old";
    await TaskStore.execute("t1");
    expect(TaskStore.error).toBe(error);
    expect(TaskStore.executing.size).toBe(0);
  });

  it("never runs a second execution of a to-do while one runs", async () => {
    const slow = deferred();
    const { backend, TaskStore } = await freshStore({ "POST /tasks/t1/execute": () => slow.promise, "POST /tasks/t1/status": () => ({ ok: true }), "GET /tasks": () => ({ tasks: [] }) });
    const running = TaskStore.execute("t1");
    expect(TaskStore.isExecuting("t1")).toBe(true);
    await TaskStore.execute("t1");
    await TaskStore.retry("t1");
    slow.release({ task: { status: "executed" } });
    await running;
    expect(requestCount(backend, "POST /tasks/t1/execute")).toBe(1);
    expect(requestCount(backend, "POST /tasks/t1/status")).toBe(0);
    expect(TaskStore.isExecuting("t1")).toBe(false);
  });

  it("does not execute when re-approval for a retry fails", async () => {
    const { backend, TaskStore } = await freshStore({ "POST /tasks/t1/status": () => new HttpError(409, "gone") });
    await TaskStore.retry("t1");
    expect(TaskStore.error).toBe("Could not retry: 409 gone");
    expect(requestCount(backend, "POST /tasks/t1/execute")).toBe(0);
  });

  it.each([
    { name: "status change", act: (store: TaskStoreLike) => store.setStatus("t1", "approved", true) },
    { name: "execution", act: (store: TaskStoreLike) => store.execute("t1") },
    { name: "edit", act: (store: TaskStoreLike) => (store.edit(todo("t1")), (store.editForm!.text = "A"), store.saveEdit()) },
  ])("a $name that succeeded is not reported as failed when only the board's refresh fails", async ({ act }) => {
    const { backend, TaskStore } = await freshStore({
      "POST /tasks/t1/status": () => ({ ok: true }),
      "POST /tasks/t1/execute": () => ({ task: { status: "executed" }, result: {} }),
      "PATCH /tasks/t1": () => ({ ok: true }),
      "GET /tasks": () => new HttpError(503, "busy"),
      "GET /tasks?status=rejected": () => ({ tasks: [] }),
    });
    await act(TaskStore);
    expect(TaskStore.error).toBe("");
    expect(requestCount(backend, "GET /tasks")).toBe(1);
  });

  // The backend took the call, then its reply was lost (or came after the shell gave up): the
  // call fails, yet the backend holds its change. The board shows that, beside the error.
  it.each([
    {
      name: "Retry's re-approval",
      act: (store: TaskStoreLike) => store.retry("t1"),
      held: { status: "approved" },
      error: (store: TaskStoreLike) => store.error,
      shows: "Could not retry: 500 reply lost",
    },
    {
      name: "an execution",
      act: (store: TaskStoreLike) => store.execute("t1"),
      held: { status: "executed" },
      error: (store: TaskStoreLike) => store.error,
      shows: "Execution failed: 500 reply lost",
    },
    {
      name: "the edit dialog's save",
      act: (store: TaskStoreLike) => {
        store.edit(todo("t1"));
        Object.assign(store.editForm!, { text: "Send the deck", owner: "Ana" });
        return store.saveEdit();
      },
      held: { task: "Send the deck", owner: "Ana" },
      // The dialog stays open with what was typed, and says why.
      error: (store: TaskStoreLike) => (store.editing ? "open" : "closed"),
      shows: "open",
    },
    {
      name: "the tool arguments' save",
      act: async (store: TaskStoreLike) => {
        await store.reviewArgs(todo("t1", { suggested_tool: "send_email", tool_arguments: { to: "a@b.c" } }));
        store.reviewing!.argsText = '{"to": "ana@example.com"}';
        await store.saveReviewedArgs();
      },
      held: { tool_arguments: { to: "ana@example.com" } },
      error: (store: TaskStoreLike) => store.reviewing?.error,
      shows: "Could not save: 500 reply lost",
    },
    {
      name: "a preparation of arguments",
      act: (store: TaskStoreLike) => store.reviewArgs(todo("t1", { suggested_tool: "send_email" })),
      held: { tool_arguments: { to: "a@b.c" } },
      error: (store: TaskStoreLike) => store.error,
      shows: "Could not prepare arguments: 500 reply lost",
    },
  ])("$name that the backend took before its call failed: the board reads it again", async ({ act, held, error, shows }) => {
    const stored = todo("t1", { status: "failed" });
    const applied = (change: (body: unknown) => Partial<TaskRecord>) => (body: unknown) => {
      Object.assign(stored, change(body));
      return new HttpError(500, "reply lost");
    };
    const { backend, TaskStore } = await freshStore({
      "GET /tasks": () => ({ tasks: [{ ...stored }] }),
      "GET /tasks/t1/tool-schema": () => ({ ok: false }),
      "POST /tasks/t1/status": applied((body) => body as Partial<TaskRecord>),
      "POST /tasks/t1/execute": applied(() => ({ status: "executed" })),
      "PATCH /tasks/t1": applied((body) => body as Partial<TaskRecord>),
      "POST /tasks/t1/prepare": applied(() => ({ tool_arguments: { to: "a@b.c" } })),
    });
    await TaskStore.refresh();
    await act(TaskStore).catch(() => {});
    await vi.waitFor(() => expect(TaskStore.tasks[0]).toMatchObject(held));
    expect(error(TaskStore)).toBe(shows);
    // Nothing runs after a re-approval that failed.
    expect(requestCount(backend, "POST /tasks/t1/execute")).toBe(held.status === "executed" ? 1 : 0);
  });

  it("reports a failed status change", async () => {
    const { TaskStore } = await freshStore({ "POST /tasks/t1/status": () => new HttpError(400, '{"detail":"unknown status"}') });
    await TaskStore.setStatus("t1", "bogus");
    expect(TaskStore.error).toBe('Could not change status: 400 {"detail":"unknown status"}');
  });
});

describe("sign-in", () => {
  const github = { id: "git hub", name: "GitHub", transport: "http", url: "https://mcp.example/mcp", args: [], env: {}, headers: {}, command: null, enabled: true };

  function signInRoutes(statuses: unknown[], start: unknown = { ok: true, authorize_url: "https://login.example/authorize?state=s1" }): Record<string, Route> {
    return {
      "GET /config/mcp": () => ({ servers: [github], tools: {} }),
      "POST /config/mcp/auth/start": () => start,
      "GET /config/mcp/auth/status?id=git%20hub": () => statuses.shift() ?? { status: "pending" },
    };
  }

  it.each([
    { name: "server gone", routes: { "GET /config/mcp": () => ({ servers: [] }) }, text: 'Server "git hub" is no longer configured.' },
    { name: "start refused with text", routes: signInRoutes([], { ok: false, error: "no client id" }), text: "Could not start sign-in: no client id" },
    { name: "start without a page", routes: signInRoutes([], { ok: true }), text: "Could not start sign-in: unknown error" },
    { name: "browser reports an error", routes: signInRoutes([{ status: "pending" }, { status: "error", error: "access_denied" }]), text: "Sign-in failed: access_denied" },
    { name: "browser reports an empty error", routes: signInRoutes([{ status: "error" }]), text: "Sign-in failed: authorization failed" },
    { name: "a call fails", routes: { "GET /config/mcp": () => new HttpError(500, "down") }, text: "Sign-in failed: 500 down" },
  ])("$name", async ({ routes, text }) => {
    vi.useFakeTimers();
    const { TaskStore } = await freshStore(routes);
    const errors: string[] = [];
    const done = TaskStore.signIn("git hub", (error) => errors.push(error));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await done).toBe(false);
    expect(errors).toEqual([text]);
  });

  it("opens the authorization page and waits for the browser, polling every 1.5 s", async () => {
    vi.useFakeTimers();
    const { backend, TaskStore } = await freshStore(signInRoutes([{ status: "pending" }, { status: "pending" }, { status: "ok", tools: [] }]));
    const done = TaskStore.signIn("git hub", () => {});
    await vi.advanceTimersByTimeAsync(1500 * 2);
    expect(requestCount(backend, "GET /config/mcp/auth/status?id=git%20hub")).toBe(2);
    await vi.advanceTimersByTimeAsync(1500);
    expect(await done).toBe(true);
    expect(backend.shell.calls("opener.open_url")).toEqual([{ url: "https://login.example/authorize?state=s1" }]);
    expect(backend.bodies("POST /config/mcp/auth/start")).toEqual([github]);
  });

  it("gives up after five minutes", async () => {
    vi.useFakeTimers();
    const { TaskStore } = await freshStore(signInRoutes([]));
    const errors: string[] = [];
    const done = TaskStore.signIn("git hub", (error) => errors.push(error));
    await vi.advanceTimersByTimeAsync(300_000 + 1500);
    expect(await done).toBe(false);
    expect(errors).toEqual(["Timed out waiting for the browser sign-in."]);
  });

  it("signs in and retries once; a second sign-in is refused meanwhile", async () => {
    vi.useFakeTimers();
    const routes = {
      ...signInRoutes([{ status: "ok" }]),
      "POST /tasks/t1/status": () => ({ ok: true }),
      "POST /tasks/t1/execute": () => ({ task: { status: "executed" } }),
      "GET /tasks": () => ({ tasks: [] }),
    };
    const { backend, TaskStore } = await freshStore(routes);
    const failed = todo("t1", { status: "failed", execution_result: { needs_auth: true, server_id: "git hub" } });
    const running = TaskStore.signInAndRetry(failed);
    expect(TaskStore.authRetrying).toBe("t1");
    await TaskStore.signInAndRetry(failed);
    await vi.advanceTimersByTimeAsync(1500);
    await running;
    expect(TaskStore.authRetrying).toBeNull();
    expect(requestCount(backend, "POST /config/mcp/auth/start")).toBe(1);
    expect(requestCount(backend, "POST /tasks/t1/execute")).toBe(1);
  });
});

describe("deleting", () => {
  it.each([
    { text: "x".repeat(100), title: `Permanently delete “${"x".repeat(60)}”?` },
    { text: "", title: "Permanently delete “this item”?" },
    { text: `${"x".repeat(59)}👍🏽 and more`, title: `Permanently delete “${"x".repeat(59)}👍🏽”?` },
    { text: `${"x".repeat(59)}👨‍👩‍👧 and more`, title: `Permanently delete “${"x".repeat(59)}👨‍👩‍👧”?` },
    { text: `${"x".repeat(59)}e\u0301 and more`, title: `Permanently delete “${"x".repeat(59)}e\u0301”?` },
  ])("asks about the first 60 characters: $title", async ({ text, title }) => {
    const { backend, TaskStore, ConfirmDialogStore } = await freshStore({
      "DELETE /tasks/t1": () => new HttpError(500, "locked"),
      // Refused: still in the Trash.
      "GET /tasks?status=rejected": () => ({ tasks: [todo("t1", { task: text, status: "rejected" })] }),
    });
    TaskStore.confirmHardDelete(todo("t1", { task: text, status: "rejected" }));
    expect([ConfirmDialogStore.title, ConfirmDialogStore.body, ConfirmDialogStore.confirmLabel]).toEqual([title, "This can't be undone.", "Remove"]);
    ConfirmDialogStore.confirm();
    await vi.waitFor(() => expect(requestCount(backend, "GET /tasks?status=rejected")).toBe(1));
    expect(TaskStore.error).toBe("Could not delete: 500 locked");
  });

  // A read of the trash takes back only an error about to-dos of the trash it no longer lists:
  // not one of the board's, nor a trash error that a newer failure has replaced.
  it.each([
    { name: "a delete forever refused, then done elsewhere", board: false, shown: "" },
    { name: "a board move failing after it", board: true, shown: "Could not change status: 500 busy" },
  ])("the trash read after $name", async ({ board, shown }) => {
    let trash = [todo("t1", { status: "rejected" })];
    const { TaskStore, ConfirmDialogStore } = await freshStore({
      "DELETE /tasks/t1": () => new HttpError(500, "locked"),
      "POST /tasks/t2/status": () => new HttpError(500, "busy"),
      "GET /tasks": () => ({ tasks: [todo("t2")] }),
      "GET /tasks?status=rejected": () => ({ tasks: trash }),
    });
    await TaskStore.loadTrash();
    TaskStore.confirmHardDelete(trash[0]!);
    await ConfirmDialogStore.confirm();
    await vi.waitFor(() => expect(TaskStore.error).toBe("Could not delete: 500 locked"));
    if (board) await TaskStore.setStatus("t2", "approved");
    trash = [];
    await TaskStore.loadTrash();
    expect(TaskStore.error).toBe(shown);
  });

  it.each([
    { count: 1, title: "Permanently delete all 1 to-do in the Trash?" },
    { count: 3, title: "Permanently delete all 3 to-dos in the Trash?" },
  ])("empties a trash of $count", async ({ count, title }) => {
    let trash = Array.from({ length: count }, (_, index) => todo(`r${index}`, { status: "rejected" }));
    const { backend, TaskStore, ConfirmDialogStore } = await freshStore({
      "GET /tasks?status=rejected": () => ({ tasks: trash }),
      "POST /tasks/archive/clear": () => {
        trash = [];
        return { ok: true };
      },
    });
    await TaskStore.loadTrash();
    TaskStore.emptyTrash();
    expect(ConfirmDialogStore.title).toBe(title);
    ConfirmDialogStore.confirm();
    await vi.waitFor(() => expect(TaskStore.trash).toEqual([]));
    expect(requestCount(backend, "POST /tasks/archive/clear")).toBe(1);
  });

  it("asks nothing for an empty trash", async () => {
    const { TaskStore, ConfirmDialogStore } = await freshStore({});
    TaskStore.emptyTrash();
    expect(ConfirmDialogStore.open).toBe(false);
  });
});

describe("loadMcpTools", () => {
  it("lists the tools of enabled servers once each, in order", async () => {
    const { TaskStore } = await freshStore({
      "GET /config/mcp": () => ({
        servers: [{ id: "a" }, { id: "off", enabled: false }, { id: "b", enabled: true }],
        tools: { a: [{ name: "one" }, { name: "" }], off: [{ name: "hidden" }], b: [{ name: "two" }, { name: "one" }] },
      }),
    });
    await TaskStore.loadMcpTools();
    expect(TaskStore.mcpTools).toEqual(["one", "two"]);
  });
});

describe("edit dialog saves", () => {
  it("a late save does not close a newer opening", async () => {
    const slow = deferred();
    const { TaskStore } = await freshStore({ "PATCH /tasks/a": () => slow.promise, "GET /tasks": () => ({ tasks: [] }) });
    TaskStore.edit(todo("a"));
    const saving = TaskStore.saveEdit();
    TaskStore.closeEdit();
    TaskStore.edit(todo("b"));
    slow.release({});
    await saving;
    expect(TaskStore.editing?.id).toBe("b");
  });

  // The dialog shows a save's outcome as soon as the save answers: closed, or open with its
  // error and Save enabled again. The board's read that follows never holds it busy.
  it.each([
    { name: "a refused save shows its error", patch: () => new HttpError(500, "locked"), outcome: "open: Could not save: 500 locked" },
    { name: "a save taken closes the dialog", patch: () => ({ ok: true }), outcome: "closed" },
  ])("$name while the board's read is still on its way", async ({ patch, outcome }) => {
    const board = deferred();
    const { TaskStore } = await freshStore({ "PATCH /tasks/a": patch, "GET /tasks": () => board.promise });
    TaskStore.edit(todo("a"));
    const form = TaskStore.editForm!;
    void TaskStore.saveEdit();
    await vi.waitFor(() => expect(TaskStore.editForm === null ? "closed" : `open: ${form.error}`).toBe(outcome));
    expect(form.saving).toBe(false);
    board.release({ tasks: [] });
  });
});

describe("tool-argument review", () => {
  const stored = todo("t1", { suggested_tool: "create_issue", tool_arguments: { title: "Crash", repository: "   " }, tool_argument_labels: { assignee: "Priya" } });
  const schema = { properties: { title: { type: "string" }, repository: { type: "string" } }, required: ["title", "repository"] };

  it.each([
    { name: "schema found", schemaReply: () => ({ ok: true, schema, tool: "create_issue", server_id: "github" }), hasSchema: true, missing: ["repository"], serverId: "github" },
    { name: "schema not ok", schemaReply: () => ({ ok: false }), hasSchema: false, missing: [], serverId: undefined },
    { name: "schema call fails", schemaReply: () => new HttpError(500, "x"), hasSchema: false, missing: [], serverId: undefined },
  ])("opens stored arguments: $name", async ({ schemaReply, hasSchema, missing, serverId }) => {
    const { backend, TaskStore, flushFrontendLog } = await freshStore({ "GET /tasks/t1/tool-schema": schemaReply });
    await TaskStore.reviewArgs(stored);
    const review = TaskStore.reviewing!;
    expect([review.seq, review.tool, review.serverId, review.schema !== null, review.missing]).toEqual([1, "create_issue", serverId, hasSchema, missing]);
    expect(JSON.parse(review.argsText)).toEqual(stored.tool_arguments);
    expect(review.labels).toEqual({ assignee: "Priya" });
    const events = await loggedEvents(backend, flushFrontendLog);
    expect(events.map((entry) => entry.event)).toEqual(["review_args_click", "review_args_opened_fastpath"]);
    expect(events[1]!.fields).toEqual({ id: "t1", seq: 1, schema: hasSchema, missing: missing.length });
  });

  it("rebuilds through prepare, drops the stored labels and refreshes the board", async () => {
    // While the board refreshes the dialog is open, and its opener already enabled: a
    // dialog closed that soon still gives focus back to it.
    const duringRefresh: unknown[] = [];
    const { backend, TaskStore } = await freshStore({
      "POST /tasks/t1/prepare": () => ({ ok: true, tool: "create_issue", server_id: "github", arguments: { title: "Drafted" }, missing: ["repository"], unverified: ["assignee"], lookups: [{ tool: "search", ok: true }], schema }),
      "GET /tasks": () => {
        duringRefresh.push([TaskStore.reviewing !== null, TaskStore.preparing]);
        return { tasks: [] };
      },
    });
    TaskStore.error = "old";
    const preparing = TaskStore.reviewArgs(stored, { rebuild: true });
    expect([TaskStore.preparing, TaskStore.error]).toEqual(["t1", ""]);
    await preparing;
    const review = TaskStore.reviewing!;
    expect([review.labels, review.missing, review.unverified, JSON.parse(review.argsText)]).toEqual([{}, ["repository"], ["assignee"], { title: "Drafted" }]);
    expect(TaskStore.preparing).toBeNull();
    expect(requestCount(backend, "GET /tasks")).toBe(1);
    expect(duringRefresh).toEqual([[true, null]]);
  });

  it.each([
    { name: "reply not ok", prepare: () => ({ ok: false, error: "no model" }), error: "Could not prepare arguments: no model", logged: false },
    { name: "reply not ok without text", prepare: () => ({ ok: false }), error: "Could not prepare arguments: unknown error", logged: false },
    { name: "call fails", prepare: () => new HttpError(504, "slow"), error: "Could not prepare arguments: 504 slow", logged: true },
  ])("prepare failure: $name", async ({ prepare, error, logged }) => {
    const { backend, TaskStore, flushFrontendLog } = await freshStore({ "POST /tasks/t2/prepare": prepare });
    await TaskStore.reviewArgs(todo("t2", { suggested_tool: "send_email" }));
    expect([TaskStore.error, TaskStore.reviewing, TaskStore.preparing]).toEqual([error, null, null]);
    const events = (await loggedEvents(backend, flushFrontendLog)).map((entry) => entry.event);
    expect(events.includes("review_args_prepare_error")).toBe(logged);
  });

  it("refuses a second review while one is being prepared", async () => {
    const slow = deferred();
    const { backend, TaskStore, flushFrontendLog } = await freshStore({ "POST /tasks/t2/prepare": () => slow.promise, "GET /tasks": () => ({ tasks: [] }) });
    const first = TaskStore.reviewArgs(todo("t2"));
    await TaskStore.reviewArgs(stored);
    slow.release({ ok: true, arguments: {} });
    await first;
    expect(requestCount(backend, "GET /tasks/t1/tool-schema")).toBe(0);
    const blocked = (await loggedEvents(backend, flushFrontendLog)).find((entry) => entry.event === "review_args_blocked_by_preparing");
    expect(blocked?.fields).toEqual({ id: "t1", preparing: "t2" });
  });

  async function openReview(patch: Route) {
    const store = await freshStore({ "GET /tasks/t1/tool-schema": () => ({ ok: true, schema }), "PATCH /tasks/t1": patch, "GET /tasks": () => ({ tasks: [] }) });
    await store.TaskStore.reviewArgs(stored);
    return store;
  }

  it.each([
    { argsText: "{nope", error: "Not valid JSON." },
    { argsText: "[1]", error: "Arguments must be a JSON object." },
    { argsText: "null", error: "Arguments must be a JSON object." },
    { argsText: '"text"', error: "Arguments must be a JSON object." },
    { argsText: '{"id": 9007199254740993}', error: '"id" is too large to send exactly; write it in quotes as text.' },
  ])("refuses to save $argsText", async ({ argsText, error }) => {
    const { backend, TaskStore } = await openReview(() => ({}));
    TaskStore.reviewing!.argsText = argsText;
    await TaskStore.saveReviewedArgs();
    expect(TaskStore.reviewing!.error).toBe(error);
    expect(requestCount(backend, "PATCH /tasks/t1")).toBe(0);
  });

  it("saves the arguments with the labels of keys still present, then closes", async () => {
    const { backend, TaskStore } = await openReview(() => ({}));
    const review = TaskStore.reviewing!;
    review.argsText = '{"title": "Crash", "assignee": "u_priya"}';
    review.labels = { assignee: "Priya", title: "", repository: "acme" };
    await TaskStore.saveReviewedArgs();
    expect(backend.bodies("PATCH /tasks/t1")[0]).toEqual({ tool_arguments: { title: "Crash", assignee: "u_priya" }, tool_argument_labels: { assignee: "Priya" } });
    expect(TaskStore.reviewing).toBeNull();
  });

  it("shows a failed save in the dialog and leaves it open", async () => {
    const { TaskStore } = await openReview(() => new HttpError(422, "bad repository"));
    await TaskStore.saveReviewedArgs();
    expect([TaskStore.reviewing?.error, TaskStore.reviewing?.busy]).toEqual(["Could not save: 422 bad repository", false]);
  });

  it("a late save neither closes nor marks a newer review", async () => {
    const slow = deferred();
    const { TaskStore } = await openReview(() => slow.promise);
    const saving = TaskStore.saveReviewedArgs();
    expect(TaskStore.reviewing!.busy).toBe(true);
    TaskStore.closeReview();
    await TaskStore.reviewArgs(stored);
    slow.release(new HttpError(500, "late"));
    await saving;
    expect([TaskStore.reviewing?.seq, TaskStore.reviewing?.error, TaskStore.reviewing?.busy]).toEqual([2, "", false]);
  });

  it("field search failures come back as a reply", async () => {
    const { TaskStore } = await freshStore({ "POST /tasks/t1/field-options": () => new HttpError(500, "down") });
    expect(await TaskStore.searchFieldOptions("t1", { field: "repository", query: "x" })).toEqual({ ok: false, options: [], error: "500 down" });
  });

  it("field search sends every field of the request", async () => {
    const { backend, TaskStore } = await freshStore({ "POST /tasks/t1/field-options": () => ({ ok: true, options: [{ value: "a", label: "A" }] }) });
    const found = await TaskStore.searchFieldOptions("t1", { field: "repository", query: "ac" });
    expect(found.options).toEqual([{ value: "a", label: "A" }]);
    expect(backend.bodies("POST /tasks/t1/field-options")[0]).toEqual({ field: "repository", query: "ac", tool: null, values: null, reset: false });
  });
});
