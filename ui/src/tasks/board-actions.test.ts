import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeBackend, heldWrites, HttpError, settle, type Reply, type Route, type WriteOutcome } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";
import type { TaskRecord } from "./records";

// Each to-do's actions take one press at a time, and a dialog opened again on a to-do
// whose save is on its way starts from what that save sends.

let cleanup: () => void = () => {};

afterEach(() => {
  cleanup();
  removeFakeShell();
});

const todo = (id: string, more: Partial<TaskRecord> = {}): TaskRecord => ({ id, task: `To-do ${id}`, status: "approved", ...more });

async function freshStore(routes: Record<string, Route>) {
  const backend = fakeBackend(routes);
  vi.resetModules();
  const { TaskStore } = await import("./tasks.svelte");
  return { backend, TaskStore };
}

type TaskStoreLike = Awaited<ReturnType<typeof freshStore>>["TaskStore"];
const count = (backend: { requests: string[] }, key: string) => backend.requests.filter((request) => request === key).length;

describe("a to-do's action pressed twice while its call runs", () => {
  const stored = todo("t1", { suggested_tool: "create_issue", tool_arguments: { title: "Crash" } });
  // `press` is what the user presses (twice, the second while the first call is held; `then`,
  // another action of the same to-do pressed second instead); `held` the call that is held;
  // `sent` what the backend gets in all.
  it.each<{ name: string; press(store: TaskStoreLike): Promise<unknown>; then?(store: TaskStoreLike): Promise<unknown>; held: string; sent: Record<string, number> }>([
    { name: "Approve", press: (store) => store.setStatus("t1", "approved"), held: "POST /tasks/t1/status", sent: { "POST /tasks/t1/status": 1 } },
    { name: "Delete", press: (store) => store.setStatus("t1", "rejected"), held: "POST /tasks/t1/status", sent: { "POST /tasks/t1/status": 1 } },
    { name: "Restore in the Trash", press: (store) => store.setStatus("t1", "pending", true), held: "POST /tasks/t1/status", sent: { "POST /tasks/t1/status": 1 } },
    { name: "Execute", press: (store) => store.execute("t1"), held: "POST /tasks/t1/execute", sent: { "POST /tasks/t1/execute": 1 } },
    { name: "Retry, held in its re-approval", press: (store) => store.retry("t1"), held: "POST /tasks/t1/status", sent: { "POST /tasks/t1/status": 1, "POST /tasks/t1/execute": 1 } },
    { name: "Retry, held in its execution", press: (store) => store.retry("t1"), held: "POST /tasks/t1/execute", sent: { "POST /tasks/t1/status": 1, "POST /tasks/t1/execute": 1 } },
    {
      name: "Approve, then Delete while it runs: the newer choice is sent after it",
      press: (store) => store.setStatus("t1", "approved"),
      then: (store) => store.setStatus("t1", "rejected"),
      held: "POST /tasks/t1/status",
      sent: { "POST /tasks/t1/status": 2 },
    },
    {
      name: "Unapprove while its execution runs",
      press: (store) => store.execute("t1"),
      then: (store) => store.setStatus("t1", "pending"),
      held: "POST /tasks/t1/execute",
      sent: { "POST /tasks/t1/execute": 1, "POST /tasks/t1/status": 0 },
    },
    {
      name: "Execute while its move runs",
      press: (store) => store.setStatus("t1", "pending"),
      then: (store) => store.execute("t1"),
      held: "POST /tasks/t1/status",
      sent: { "POST /tasks/t1/status": 1, "POST /tasks/t1/execute": 0 },
    },
    {
      name: "the edit dialog's Save",
      press: (store) => {
        if (store.editing === null) store.edit(stored);
        return store.saveEdit();
      },
      held: "PATCH /tasks/t1",
      sent: { "PATCH /tasks/t1": 1 },
    },
    {
      name: "the tool arguments' Save",
      press: async (store) => {
        if (store.reviewing === null) await store.reviewArgs(stored);
        return store.saveReviewedArgs();
      },
      held: "PATCH /tasks/t1",
      sent: { "PATCH /tasks/t1": 1 },
    },
  ])("$name", async ({ press, then = press, held, sent }) => {
    const answer = deferred<Reply>();
    const routes: Record<string, Route> = {
      "GET /tasks": () => ({ tasks: [stored] }),
      "GET /tasks?status=rejected": { tasks: [] },
      "GET /tasks/t1/tool-schema": { ok: false },
      "POST /tasks/t1/status": { ok: true },
      "POST /tasks/t1/execute": { task: { status: "executed" }, result: {} },
      "PATCH /tasks/t1": { ok: true },
    };
    routes[held] = () => answer.promise;
    const { backend, TaskStore } = await freshStore(routes);
    await TaskStore.refresh();
    const first = press(TaskStore);
    await settle();
    const second = then(TaskStore);
    await settle();
    answer.release(held.endsWith("/execute") ? { task: { status: "executed" }, result: {} } : { ok: true });
    await Promise.all([first, second]);
    expect(Object.fromEntries(Object.keys(sent).map((key) => [key, count(backend, key)]))).toEqual(sent);
  });

  it("moves of two to-dos go out together", async () => {
    const answer = deferred<Reply>();
    const { backend, TaskStore } = await freshStore({ "GET /tasks": { tasks: [todo("t1"), todo("t2")] }, "POST /tasks/t1/status": () => answer.promise, "POST /tasks/t2/status": { ok: true } });
    const first = TaskStore.setStatus("t1", "pending");
    await TaskStore.setStatus("t2", "pending");
    expect([TaskStore.isMoving("t1"), TaskStore.isMoving("t2")]).toEqual([true, false]);
    answer.release({ ok: true });
    await first;
    expect([count(backend, "POST /tasks/t1/status"), count(backend, "POST /tasks/t2/status"), TaskStore.isMoving("t1")]).toEqual([1, 1, false]);
  });

  // A move stays busy until the board has read it, so that the card shows where it went
  // before its buttons take a press again; a failed one too, as the backend may have moved it.
  it.each([
    { name: "a move taken", status: { ok: true } as Route, error: "" },
    { name: "a move refused", status: new HttpError(409, "gone") as Route, error: "Could not change status: 409 gone" },
  ])("$name stays busy until the board's read after it answers", async ({ status, error }) => {
    const board = deferred<Reply>();
    let reads = 0;
    const { TaskStore } = await freshStore({ "GET /tasks": () => (reads++ === 0 ? { tasks: [todo("t1")] } : board.promise), "POST /tasks/t1/status": status });
    await TaskStore.refresh();
    const moving = TaskStore.setStatus("t1", "pending");
    await vi.waitFor(() => expect(reads).toBe(2));
    expect([TaskStore.isMoving("t1"), TaskStore.error]).toEqual([true, error]);
    board.release({ tasks: [todo("t1", { status: "pending" })] });
    await moving;
    expect([TaskStore.isMoving("t1"), TaskStore.tasks[0]!.status]).toEqual([false, "pending"]);
  });
});

describe("the tool arguments opened again while their save is on its way", () => {
  // Saved from the dialog, which is then closed (Escape) while the save runs; "Edit args" on
  // the card, whose record is from before the save, opens the arguments that save sends.
  it.each<{ outcome: WriteOutcome; boardError: string }>([
    { outcome: true, boardError: "" },
    { outcome: false, boardError: "Could not save: 500 write 1 refused" },
    { outcome: "applied, then failed", boardError: "Could not save: 500 write 1 refused" },
  ])("save $outcome", async ({ outcome, boardError }) => {
    const card = todo("t1", { suggested_tool: "create_issue", tool_arguments: { title: "Crash" }, tool_argument_labels: {} });
    const stored = { ...card };
    const writes = heldWrites([outcome, true], (body) => void Object.assign(stored, body));
    const { backend, TaskStore } = await freshStore({ "GET /tasks": () => ({ tasks: [{ ...stored }] }), "GET /tasks/t1/tool-schema": { ok: false }, "PATCH /tasks/t1": writes.route });
    await TaskStore.refresh();
    await TaskStore.reviewArgs(TaskStore.tasks[0]!);
    TaskStore.reviewing!.argsText = '{\n  "title": "Crash on resume",\n  "assignee": "u_priya"\n}';
    TaskStore.reviewing!.labels = { assignee: "Priya" };
    const saving = TaskStore.saveReviewedArgs();
    await settle();
    TaskStore.closeReview();
    await TaskStore.reviewArgs(TaskStore.tasks[0]!);
    expect([JSON.parse(TaskStore.reviewing!.argsText), TaskStore.reviewing!.labels]).toEqual([{ title: "Crash on resume", assignee: "u_priya" }, { assignee: "Priya" }]);
    await writes.handleUntil(saving, "in send order");
    // The answer changes only the review that sent it; a failure shows on the board.
    expect([TaskStore.reviewing?.seq, TaskStore.reviewing?.error, TaskStore.error]).toEqual([2, "", boardError]);
    await writes.handleUntil(TaskStore.saveReviewedArgs(), "in send order");
    expect(backend.bodies("PATCH /tasks/t1")).toEqual([
      { tool_arguments: { title: "Crash on resume", assignee: "u_priya" }, tool_argument_labels: { assignee: "Priya" } },
      { tool_arguments: { title: "Crash on resume", assignee: "u_priya" }, tool_argument_labels: { assignee: "Priya" } },
    ]);
    expect([TaskStore.reviewing, stored.tool_arguments]).toEqual([null, { title: "Crash on resume", assignee: "u_priya" }]);
  });
});
