import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeBackend, HttpError, settle } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";
import { retentionText, trashDetails, trashStarted } from "./trash.svelte";

afterEach(() => removeFakeShell());

async function freshTrash() {
  vi.resetModules();
  const trash = await import("./trash.svelte");
  const confirm = await import("../stores/confirm.svelte");
  return { ...trash, ...confirm };
}

const LIST = "GET /sessions/trash";
const session = (id: string) => ({ id, started_at: "2026-02-20T11:00:00Z", transcript: true, audio: [], deleted_at: null });

describe("TrashStore", () => {
  it.each([
    { reply: { trash: [session("a")], retention_days: 0 }, ids: ["a"], days: 0 },
    { reply: { trash: [session("a")] }, ids: ["a"], days: 30 },
    { reply: {}, ids: [], days: 30 },
  ])("loads $reply", async ({ reply, ids, days }) => {
    fakeBackend({ [LIST]: reply });
    const { TrashStore } = await freshTrash();
    await TrashStore.load();
    expect([TrashStore.sessions.map((s) => s.id), TrashStore.retentionDays, TrashStore.error]).toEqual([ids, days, ""]);
  });

  it("keeps the list when a load fails and clears the error on the next good load", async () => {
    const backend = fakeBackend({ [LIST]: { trash: [session("a")], retention_days: 7 } });
    const { TrashStore } = await freshTrash();
    await TrashStore.load();
    backend.routes[LIST] = new HttpError(500, "disk");
    await TrashStore.load();
    expect([TrashStore.sessions.length, TrashStore.error]).toEqual([1, "Couldn't load trashed sessions: 500 disk"]);
    backend.routes[LIST] = { trash: [], retention_days: 7 };
    await TrashStore.load();
    expect([TrashStore.sessions.length, TrashStore.error]).toEqual([0, ""]);
  });

  it("restores with an encoded id and reloads; a failed restore, which the backend may have made, reloads keeping its error", async () => {
    const backend = fakeBackend({ "POST /sessions/a%2F..%2Fb/restore": { ok: true }, [LIST]: { trash: [] } });
    const { TrashStore } = await freshTrash();
    await TrashStore.restore("a/../b");
    expect(backend.requests).toEqual(["POST /sessions/a%2F..%2Fb/restore", LIST]);
    backend.requests.length = 0;
    backend.routes[LIST] = { trash: [session("gone")] };
    await TrashStore.restore("gone");
    expect(backend.requests).toEqual(["POST /sessions/gone/restore", LIST]);
    expect(TrashStore.error).toBe('Couldn\'t restore session: 404 {"detail":"Not Found"}');
  });

  it.each([
    { name: "deletes after confirming", reply: { ok: true }, confirm: true, requests: ["DELETE /sessions/trash/s1", LIST], error: "", left: ["s2"] },
    { name: "keeps a failure shown through the reload", reply: new HttpError(500, "locked"), confirm: true, requests: ["DELETE /sessions/trash/s1", LIST], error: "Couldn't delete session: 500 locked", left: ["s1", "s2"] },
    { name: "does nothing when cancelled", reply: { ok: true }, confirm: false, requests: [], error: "", left: ["s1", "s2"] },
  ])("purge $name", async ({ reply, confirm, requests, error, left }) => {
    const backend = fakeBackend({ "DELETE /sessions/trash/s1": reply, [LIST]: { trash: left.map(session), retention_days: 5 } });
    const { TrashStore, ConfirmDialogStore } = await freshTrash();
    TrashStore.purge(session("s1"));
    expect([ConfirmDialogStore.title, ConfirmDialogStore.body, ConfirmDialogStore.confirmLabel]).toEqual([
      "Delete this session permanently?",
      "This removes the transcript and recordings for good. This can't be undone.",
      "Delete permanently",
    ]);
    if (confirm) ConfirmDialogStore.confirm();
    else ConfirmDialogStore.cancel();
    await vi.waitFor(() => expect(backend.requests).toEqual(requests));
    await vi.waitFor(() => expect(TrashStore.error).toBe(error));
    if (confirm) expect([TrashStore.sessions.map((s) => s.id), TrashStore.retentionDays]).toEqual([left, 5]);
  });

  it.each([
    { count: 0, title: undefined },
    { count: 1, title: "Permanently delete all 1 trashed session?" },
    { count: 3, title: "Permanently delete all 3 trashed sessions?" },
  ])("emptying $count sessions asks $title", async ({ count, title }) => {
    const backend = fakeBackend({ [LIST]: { trash: Array.from({ length: count }, (_, i) => session(`s${i}`)) }, "DELETE /sessions/trash": new HttpError(500, "busy") });
    const { TrashStore, ConfirmDialogStore } = await freshTrash();
    await TrashStore.load();
    TrashStore.empty();
    expect(ConfirmDialogStore.open).toBe(title !== undefined);
    if (title === undefined) return;
    expect([ConfirmDialogStore.title, ConfirmDialogStore.confirmLabel]).toEqual([title, "Delete all"]);
    ConfirmDialogStore.confirm();
    await vi.waitFor(() => expect(backend.requests).toEqual([LIST, "DELETE /sessions/trash", LIST]));
    await vi.waitFor(() => expect(TrashStore.error).toBe("Couldn't empty trashed sessions: 500 busy"));
  });
});

// The backend's trash as it stands: a restore or a permanent delete takes the session out when
// it is handled, and refuses a session that is no longer there with a 404. Each write answers as
// `outcomes` says for its item ("ok" unless named), once released when the test holds it.
type Outcome = "ok" | "refused" | "applied, then failed";
function trashBackend(ids: string[], outcomes: Record<string, Outcome> = {}) {
  let listed = ids.map(session);
  const holds = new Map<string, ReturnType<typeof deferred>>();
  const write = (id: string, apply: () => void) => async () => {
    await holds.get(id)?.promise;
    if (id !== "*" && !listed.some((entry) => entry.id === id)) return new HttpError(404, '{"detail":"not in the trash"}');
    const outcome = outcomes[id] ?? "ok";
    if (outcome === "refused") return new HttpError(409, "busy");
    apply();
    return outcome === "ok" ? { ok: true } : new HttpError(500, "reply lost");
  };
  const take = (id: string) => () => (listed = listed.filter((entry) => entry.id !== id));
  const routes: Record<string, unknown> = {
    [LIST]: () => ({ trash: listed, retention_days: 30 }),
    "DELETE /sessions/trash": write("*", () => (listed = [])),
  };
  for (const id of ids) {
    routes[`POST /sessions/${id}/restore`] = write(id, take(id));
    routes[`DELETE /sessions/trash/${id}`] = write(id, take(id));
  }
  return {
    backend: fakeBackend(routes as Parameters<typeof fakeBackend>[0]),
    /** The next writes about `id` ("*": the whole trash) wait until released. */
    hold(id: string) {
      const held = deferred();
      holds.set(id, held);
      return () => held.release(null);
    },
  };
}

type Trash = Awaited<ReturnType<typeof freshTrash>>;
const ACTIONS = {
  Restore: ({ TrashStore }: Trash, id: string) => TrashStore.restore(id),
  "Delete forever": async ({ TrashStore, ConfirmDialogStore }: Trash, id: string) => {
    TrashStore.purge(session(id));
    if (ConfirmDialogStore.open) ConfirmDialogStore.confirm();
  },
  "Empty session trash": async ({ TrashStore, ConfirmDialogStore }: Trash) => {
    TrashStore.empty();
    if (ConfirmDialogStore.open) ConfirmDialogStore.confirm();
  },
};

describe("a trashed session's action takes one press at a time", () => {
  it.each([
    { action: "Restore" as const, key: "a", call: "POST /sessions/a/restore" },
    { action: "Delete forever" as const, key: "a", call: "DELETE /sessions/trash/a" },
    { action: "Empty session trash" as const, key: "*", call: "DELETE /sessions/trash" },
  ])("$action pressed again while its call runs sends nothing more, and says nothing failed", async ({ action, key, call }) => {
    const { backend, hold } = trashBackend(["a", "b"]);
    const trash = await freshTrash();
    await trash.TrashStore.load();
    const release = hold(key);
    const first = ACTIONS[action](trash, "a");
    await settle(10);
    const again = ACTIONS[action](trash, "a");
    release();
    await Promise.all([first, again]);
    await settle(10);
    expect([backend.requests.filter((request) => request === call).length, trash.TrashStore.error]).toEqual([1, ""]);
  });

  // Emptying the trash and a session's own action wait for each other: either would meet the
  // session gone, and the screen call a done action failed.
  it.each([
    { first: "Empty session trash" as const, key: "*", then: "Restore" as const, unsent: "POST /sessions/a/restore" },
    { first: "Empty session trash" as const, key: "*", then: "Delete forever" as const, unsent: "DELETE /sessions/trash/a" },
    { first: "Restore" as const, key: "a", then: "Empty session trash" as const, unsent: "DELETE /sessions/trash" },
  ])("$then pressed while $first runs sends nothing", async ({ first, key, then, unsent }) => {
    const { backend, hold } = trashBackend(["a", "b"]);
    const trash = await freshTrash();
    await trash.TrashStore.load();
    const release = hold(key);
    const pressed = ACTIONS[first](trash, "a");
    await settle(10);
    const again = ACTIONS[then](trash, "a");
    release();
    await Promise.all([pressed, again]);
    await settle(10);
    expect([backend.requests.filter((request) => request === unsent), trash.TrashStore.error]).toEqual([[], ""]);
  });

  it("another session's actions stay usable meanwhile", async () => {
    const { backend, hold } = trashBackend(["a", "b"]);
    const trash = await freshTrash();
    await trash.TrashStore.load();
    const release = hold("a");
    const first = trash.TrashStore.restore("a");
    await trash.TrashStore.restore("b");
    release();
    await first;
    expect([backend.requests.filter((request) => request.startsWith("POST")), trash.TrashStore.sessions]).toEqual([
      ["POST /sessions/a/restore", "POST /sessions/b/restore"],
      [],
    ]);
  });
});

// A reload clears only the errors it shows to be wrong: one about a session still in the Trash
// stays, whatever other session's action or reload answers after it; one about a session no
// longer there goes.
describe("a trashed session's error through the reloads of other sessions' actions", () => {
  it.each([
    { name: "restore b (slow, done), restore a (refused), b answers last", slow: "Restore", a: "Restore", outcome: "refused", last: "b", error: "Couldn't restore session: 409 busy", listed: ["a"] },
    { name: "restore b (slow, done), restore a (refused), a answers last", slow: "Restore", a: "Restore", outcome: "refused", last: "a", error: "Couldn't restore session: 409 busy", listed: ["a"] },
    { name: "delete b forever (slow, done), delete a forever (refused), b answers last", slow: "Delete forever", a: "Delete forever", outcome: "refused", last: "b", error: "Couldn't delete session: 409 busy", listed: ["a"] },
    { name: "restore b (slow, done), restore a (done, its reply lost), b answers last", slow: "Restore", a: "Restore", outcome: "applied, then failed", last: "b", error: "", listed: [] },
    { name: "restore b (slow, done), delete a forever (done, its reply lost), a answers last", slow: "Restore", a: "Delete forever", outcome: "applied, then failed", last: "a", error: "", listed: [] },
  ] as const)("$name", async ({ slow, a, outcome, last, error, listed }) => {
    const { hold } = trashBackend(["a", "b"], { a: outcome });
    const trash = await freshTrash();
    await trash.TrashStore.load();
    const releases = { b: hold("b"), a: hold("a") };
    const acting = [ACTIONS[slow](trash, "b"), ACTIONS[a](trash, "a")];
    await settle(10);
    releases[last === "a" ? "b" : "a"]();
    await settle(10);
    releases[last]();
    await Promise.all(acting);
    await settle(10);
    expect([trash.TrashStore.error, trash.TrashStore.sessions.map((entry) => entry.id)]).toEqual([error, listed]);
  });
});

describe("trash texts", () => {
  it.each([
    { days: 0, text: "Auto-removed after never" },
    { days: 1, text: "Auto-removed after 1 day" },
    { days: 30, text: "Auto-removed after 30 days" },
  ])("retention $days", ({ days, text }) => {
    expect(retentionText(days)).toBe(text);
  });

  const deleted = "2026-02-25T08:12:44Z";
  it.each([
    { session: { id: "x", transcript: true, audio: [{}] }, text: "transcript · 1 recording" },
    { session: { id: "x", transcript: false, audio: [{}, {}] }, text: "2 recordings" },
    { session: { id: "x" }, text: "empty" },
    { session: { id: "x", transcript: true, deleted_at: deleted }, text: `transcript · deleted ${new Date(deleted).toLocaleString()}` },
    { session: { id: "x", deleted_at: "yesterday-ish" }, text: "empty · deleted yesterday-ish" },
  ])("details of $session", ({ session, text }) => {
    expect(trashDetails(session)).toBe(text);
  });

  it.each([
    { session: { id: "20260220-110000", started_at: "2026-02-20T11:00:00Z" }, text: new Date("2026-02-20T11:00:00Z").toLocaleString() },
    { session: { id: "20260220-110000", started_at: "not a date" }, text: "20260220-110000" },
    { session: { id: "abc" }, text: "abc" },
  ])("start of $session", ({ session, text }) => {
    expect(trashStarted(session)).toBe(text);
  });
});

// The to-dos of the Trash screen: each action's failure is said there (the board, which says
// the others, is not shown), and a failed Restore reads the to-do trash again, as its twin for
// sessions does: the backend may have restored it before the call failed.
/** The Trash screen, with its confirmation dialog, once it lists its one trashed to-do. */
async function openTrashWithOneTodo() {
  vi.resetModules();
  const { PanelStore } = await import("../stores/panel.svelte");
  PanelStore.open("trash");
  const { default: TrashView } = await import("./TrashView.svelte");
  const { default: ConfirmDialog } = await import("../components/ConfirmDialog.svelte");
  const testing = await import("@testing-library/svelte");
  const view = testing.render(TrashView);
  testing.render(ConfirmDialog);
  const todos = () => view.getByTestId("trash-todos");
  await vi.waitFor(() => expect(todos().querySelectorAll("[data-task-id]")).toHaveLength(1));
  return { testing, todos };
}

describe("the Trash screen's to-dos", () => {
  let cleanup: () => void = () => {};
  afterEach(() => cleanup());

  const rejected = (id: string) => ({ id, task: `To-do ${id}`, status: "rejected" });

  it.each([
    // Done after all: the read that shows it gone from the Trash shows its error to be wrong.
    { action: "Restore", outcome: "taken, then its call failed", applied: true, error: null },
    { action: "Delete forever", outcome: "taken, then its call failed", applied: true, error: null },
    { action: "Restore", outcome: "refused", applied: false, error: "Could not change status: 500 reply lost" },
    { action: "Delete forever", outcome: "refused", applied: false, error: "Could not delete: 500 reply lost" },
  ])("$action $outcome: the trash shows what the backend holds, and why", async ({ action, applied, error }) => {
    const trashed = new Map([["t1", rejected("t1")]]);
    const failed = () => new HttpError(500, "reply lost");
    fakeBackend({
      [LIST]: { trash: [] },
      "GET /tasks": () => ({ tasks: [] }),
      "GET /tasks?status=rejected": () => ({ tasks: [...trashed.values()] }),
      "POST /tasks/t1/status": () => (applied && trashed.delete("t1"), failed()),
      "DELETE /tasks/t1": () => (applied && trashed.delete("t1"), failed()),
    });
    const { testing, todos } = await openTrashWithOneTodo();
    cleanup = testing.cleanup;
    await testing.fireEvent.click(testing.within(todos()).getByRole("button", { name: action }));
    const confirm = testing.screen.queryByRole("button", { name: "Remove" });
    if (confirm) await testing.fireEvent.click(confirm);
    await vi.waitFor(() => expect(todos().querySelectorAll("[data-task-id]")).toHaveLength(trashed.size));
    await settle(10);
    const alert = testing.within(todos()).queryByRole("alert")?.textContent ?? null;
    if (error === null) expect(alert).toBeNull();
    else expect(alert).toContain(error);
  });
});

describe("the Trash screen's to-do pressed twice", () => {
  let cleanup: () => void = () => {};
  afterEach(() => cleanup());

  it("Delete forever pressed again while its call runs sends nothing more, and says nothing failed", async () => {
    const held = deferred();
    let trashed = [{ id: "t1", task: "To-do t1", status: "rejected" }];
    const backend = fakeBackend({
      [LIST]: { trash: [] },
      "GET /tasks": { tasks: [] },
      "GET /tasks?status=rejected": () => ({ tasks: trashed }),
      "DELETE /tasks/t1": () =>
        held.promise.then(() => (trashed.length === 0 ? new HttpError(404, '{"detail":"no such to-do"}') : ((trashed = []), { ok: true }))),
    });
    const { testing, todos } = await openTrashWithOneTodo();
    cleanup = testing.cleanup;
    const press = async () => {
      await testing.fireEvent.click(testing.within(todos()).getByRole("button", { name: "Delete forever" }));
      const confirm = testing.screen.queryByRole("button", { name: "Remove" });
      if (confirm) await testing.fireEvent.click(confirm);
    };
    await press();
    await vi.waitFor(() => expect(backend.requests).toContain("DELETE /tasks/t1"));
    await press();
    held.release(null);
    await vi.waitFor(() => expect(todos().querySelectorAll("[data-task-id]")).toHaveLength(0));
    await settle(10);
    expect([backend.requests.filter((request) => request === "DELETE /tasks/t1").length, testing.within(todos()).queryByRole("alert")]).toEqual([1, null]);
  });

  // While the trash is being emptied, or a to-do deleted forever, a press that would meet it
  // gone sends nothing: the store refuses it, whatever the buttons show.
  it.each([
    { name: "Empty to-do trash confirmed again", held: "POST /tasks/archive/clear", first: "empty", second: "empty" },
    { name: "Restore while its delete forever runs", held: "DELETE /tasks/t1", first: "delete", second: "restore" },
    { name: "Delete forever while its restore runs", held: "POST /tasks/t1/status", first: "restore", second: "delete" },
    { name: "Restore while the trash is being emptied", held: "POST /tasks/archive/clear", first: "empty", second: "restore" },
    { name: "Delete forever while the trash is being emptied", held: "POST /tasks/archive/clear", first: "empty", second: "delete" },
    { name: "Empty to-do trash while a delete forever runs", held: "DELETE /tasks/t1", first: "delete", second: "empty" },
  ] as const)("$name sends nothing more and says nothing failed", async ({ held: route, first, second }) => {
    const held = deferred();
    let trashed = [{ id: "t1", task: "To-do t1", status: "rejected" }];
    const gone = () => new HttpError(404, '{"detail":"no such to-do"}');
    const once = (apply: () => unknown) => () => (trashed.length === 0 ? gone() : apply());
    const backend = fakeBackend({
      "GET /tasks": { tasks: [] },
      "GET /tasks?status=rejected": () => ({ tasks: trashed }),
      "POST /tasks/archive/clear": () => (route === "POST /tasks/archive/clear" ? held.promise : Promise.resolve()).then(once(() => ((trashed = []), { ok: true }))),
      "DELETE /tasks/t1": () => (route === "DELETE /tasks/t1" ? held.promise : Promise.resolve()).then(once(() => ((trashed = []), { ok: true }))),
      "POST /tasks/t1/status": () => (route === "POST /tasks/t1/status" ? held.promise : Promise.resolve()).then(once(() => ((trashed = []), { ok: true }))),
    });
    vi.resetModules();
    const { TaskStore } = await import("../tasks/tasks.svelte");
    const { ConfirmDialogStore } = await import("../stores/confirm.svelte");
    await TaskStore.loadTrash();
    const task = TaskStore.trash[0]!;
    const press = (action: "empty" | "delete" | "restore") => {
      if (action === "restore") return TaskStore.setStatus(task.id, "pending", true);
      if (action === "empty") TaskStore.emptyTrash();
      else TaskStore.confirmHardDelete(task);
      if (ConfirmDialogStore.open) ConfirmDialogStore.confirm();
      return settle();
    };
    const pressed = press(first);
    await vi.waitFor(() => expect(backend.requests).toContain(route));
    await press(second);
    held.release(null);
    await pressed;
    await vi.waitFor(() => expect(TaskStore.trash).toHaveLength(0));
    await settle(10);
    const writes = backend.requests.filter((request) => !request.startsWith("GET"));
    expect([writes, TaskStore.error]).toEqual([[route], ""]);
  });
});
