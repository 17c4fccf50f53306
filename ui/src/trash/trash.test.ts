import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBackend, HttpError } from "../../tests/backend";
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
    await TrashStore.restore("gone");
    expect(backend.requests).toEqual(["POST /sessions/gone/restore", LIST]);
    expect(TrashStore.error).toBe('Couldn\'t restore session: 404 {"detail":"Not Found"}');
  });

  it.each([
    { name: "deletes after confirming", reply: { ok: true }, confirm: true, requests: ["DELETE /sessions/trash/s1", LIST], error: "" },
    { name: "keeps a failure shown through the reload", reply: new HttpError(500, "locked"), confirm: true, requests: ["DELETE /sessions/trash/s1", LIST], error: "Couldn't delete session: 500 locked" },
    { name: "does nothing when cancelled", reply: { ok: true }, confirm: false, requests: [], error: "" },
  ])("purge $name", async ({ reply, confirm, requests, error }) => {
    const backend = fakeBackend({ "DELETE /sessions/trash/s1": reply, [LIST]: { trash: [session("s2")], retention_days: 5 } });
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
    if (confirm) expect([TrashStore.sessions.map((s) => s.id), TrashStore.retentionDays]).toEqual([["s2"], 5]);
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
describe("the Trash screen's to-dos", () => {
  let cleanup: () => void = () => {};
  afterEach(() => cleanup());

  const rejected = (id: string) => ({ id, task: `To-do ${id}`, status: "rejected" });

  it.each([
    { action: "Restore", outcome: "taken, then its call failed", applied: true, error: "Could not change status: 500 reply lost" },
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
    vi.resetModules();
    const { PanelStore } = await import("../stores/panel.svelte");
    PanelStore.open("trash");
    const { default: TrashView } = await import("./TrashView.svelte");
    const { default: ConfirmDialog } = await import("../components/ConfirmDialog.svelte");
    const testing = await import("@testing-library/svelte");
    cleanup = testing.cleanup;
    const view = testing.render(TrashView);
    testing.render(ConfirmDialog);
    const todos = () => view.getByTestId("trash-todos");
    await vi.waitFor(() => expect(todos().querySelectorAll("[data-task-id]")).toHaveLength(1));
    await testing.fireEvent.click(testing.within(todos()).getByRole("button", { name: action }));
    const confirm = testing.screen.queryByRole("button", { name: "Remove" });
    if (confirm) await testing.fireEvent.click(confirm);
    await vi.waitFor(() => expect(testing.within(todos()).getByRole("alert").textContent).toContain(error));
    await vi.waitFor(() => expect(todos().querySelectorAll("[data-task-id]")).toHaveLength(trashed.size));
  });
});
