import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeBackend, HttpError, settle } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
});

async function freshNotes() {
  vi.resetModules();
  const notes = await import("./notes.svelte");
  const confirm = await import("../stores/confirm.svelte");
  const busy = await import("../lib/busy.svelte");
  return { ...notes, ...confirm, ...busy };
}

const note = (id: string) => ({ id, label: "", category: "", at: "09:00", text: id, raw: false });

describe("NotesStore", () => {
  it("loads at once and every 4 s while open, silently, and stops when closed", async () => {
    vi.useFakeTimers();
    const backend = fakeBackend({ "GET /notes": { notes: [note("a"), note("b")] } });
    const { NotesStore, BusyIndicator } = await freshNotes();
    const store = new NotesStore();
    store.open();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.shown.map((n) => n.id)).toEqual(["b", "a"]);
    expect(BusyIndicator.openCalls).toBe(0);
    await vi.advanceTimersByTimeAsync(8000);
    expect(backend.requests).toEqual(["GET /notes", "GET /notes", "GET /notes"]);
    store.close();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(backend.requests).toHaveLength(3);
  });

  it("never asks again while a slow reply is still out", async () => {
    vi.useFakeTimers();
    const slow = deferred();
    let calls = 0;
    fakeBackend({ "GET /notes": () => (++calls === 1 ? slow.promise : { notes: [] }) });
    const { NotesStore } = await freshNotes();
    const store = new NotesStore();
    store.open();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(calls).toBe(1);
    slow.release({ notes: [note("late")] });
    await vi.advanceTimersByTimeAsync(4000);
    expect(calls).toBe(2);
    store.close();
  });

  it("drops a poll reply that arrives after a newer load", async () => {
    vi.useFakeTimers();
    const oldPoll = deferred();
    let calls = 0;
    const backend = fakeBackend({
      "GET /notes": () => (++calls === 1 ? oldPoll.promise : { notes: [] }),
      "DELETE /notes/a": { ok: true },
    });
    const { NotesStore, ConfirmDialogStore } = await freshNotes();
    const store = new NotesStore();
    store.open();
    store.remove(note("a"));
    ConfirmDialogStore.confirm();
    await vi.advanceTimersByTimeAsync(0);
    oldPoll.release({ notes: [note("a")] });
    await vi.advanceTimersByTimeAsync(0);
    expect(backend.requests).toEqual(["GET /notes", "DELETE /notes/a", "GET /notes"]);
    expect(store.notes).toEqual([]);
    store.close();
  });

  it("drops a reply that arrives after the panel closed", async () => {
    const slow = deferred();
    fakeBackend({ "GET /notes": () => slow.promise });
    const { NotesStore } = await freshNotes();
    const store = new NotesStore();
    store.open();
    store.close();
    slow.release({ notes: [note("a")] });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(store.notes).toEqual([]);
  });

  it.each([
    { name: "one note", act: "remove", title: "Delete this note?", label: "Delete", request: "DELETE /notes/n%3F1" },
    { name: "all notes", act: "clearAll", title: "Clear all 2 notes?", label: "Clear all", request: "DELETE /notes" },
  ] as const)("deleting $name asks first, then deletes and reloads even when the delete fails", async ({ act, title, label, request }) => {
    const backend = fakeBackend({ "GET /notes": { notes: [note("n?1"), note("n2")] }, [request]: new HttpError(500, "x") });
    const { NotesStore, ConfirmDialogStore } = await freshNotes();
    const store = new NotesStore();
    store.open();
    await vi.waitFor(() => expect(store.notes).toHaveLength(2));
    if (act === "remove") store.remove(note("n?1"));
    else store.clearAll();
    expect([ConfirmDialogStore.title, ConfirmDialogStore.confirmLabel, backend.requests]).toEqual([title, label, ["GET /notes"]]);
    ConfirmDialogStore.confirm();
    await vi.waitFor(() => expect(backend.requests).toEqual(["GET /notes", request, "GET /notes"]));
    store.close();
  });

  // A failed delete may still have been done: the list is read again either way, and the error
  // stays through the polls that follow until the user deletes again.
  it.each([
    { act: "remove", request: "DELETE /notes/n1", error: "Couldn't delete the note: 500 locked" },
    { act: "clearAll", request: "DELETE /notes", error: "Couldn't clear the notes: 500 locked" },
  ] as const)("a failed $act says so until the next delete", async ({ act, request, error }) => {
    vi.useFakeTimers();
    const backend = fakeBackend({ "GET /notes": { notes: [note("n1"), note("n2")] }, [request]: new HttpError(500, "locked") });
    const { NotesStore, ConfirmDialogStore } = await freshNotes();
    const store = new NotesStore();
    store.open();
    await vi.advanceTimersByTimeAsync(0);
    const remove = async () => {
      if (act === "remove") store.remove(note("n1"));
      else store.clearAll();
      ConfirmDialogStore.confirm();
      await vi.advanceTimersByTimeAsync(0);
    };
    await remove();
    expect(store.error).toBe(error);
    await vi.advanceTimersByTimeAsync(8000);
    expect(store.error).toBe(error);
    backend.routes[request] = { ok: true };
    await remove();
    expect(store.error).toBe("");
    store.close();
  });

  it("does not ask to clear an empty list", async () => {
    fakeBackend({ "GET /notes": {} });
    const { NotesStore, ConfirmDialogStore } = await freshNotes();
    const store = new NotesStore();
    store.clearAll();
    expect(ConfirmDialogStore.open).toBe(false);
  });
});

// The backend's notes as they stand: a delete takes the note out when it is handled, and
// refuses a note that is no longer there with a 404. A held note's deletes wait for `release`.
describe("a note's delete takes one press at a time, and its error keeps to it", () => {
  type Outcome = "ok" | "refused" | "applied, then failed";
  function notesBackend(ids: string[], outcomes: Record<string, Outcome> = {}) {
    let listed = ids.map(note);
    const holds = new Map<string, ReturnType<typeof deferred>>();
    const routes: Record<string, unknown> = { "GET /notes": () => ({ notes: listed }) };
    for (const id of ids) {
      routes[`DELETE /notes/${id}`] = async () => {
        await holds.get(id)?.promise;
        if (!listed.some((entry) => entry.id === id)) return new HttpError(404, '{"detail":"no such note"}');
        const outcome = outcomes[id] ?? "ok";
        if (outcome === "refused") return new HttpError(409, "busy");
        listed = listed.filter((entry) => entry.id !== id);
        return outcome === "ok" ? { ok: true } : new HttpError(500, "reply lost");
      };
    }
    return {
      backend: fakeBackend(routes as Parameters<typeof fakeBackend>[0]),
      hold(id: string) {
        const held = deferred();
        holds.set(id, held);
        return () => held.release(null);
      },
    };
  }

  async function openPanel() {
    const modules = await freshNotes();
    const store = new modules.NotesStore();
    store.open();
    await vi.waitFor(() => expect(store.loaded).toBe(true));
    const remove = (id: string) => {
      store.remove(note(id));
      if (modules.ConfirmDialogStore.open) modules.ConfirmDialogStore.confirm();
    };
    return { store, remove };
  }

  it("Delete pressed again while its call runs sends nothing more and says nothing failed; another note's goes out", async () => {
    const { backend, hold } = notesBackend(["a", "b"]);
    const { store, remove } = await openPanel();
    const release = hold("a");
    remove("a");
    await settle(10);
    remove("a");
    remove("b");
    await settle(10);
    release();
    await settle(10);
    expect([backend.requests.filter((request) => request.startsWith("DELETE")), store.error, store.notes]).toEqual([
      ["DELETE /notes/a", "DELETE /notes/b"],
      "",
      [],
    ]);
    store.close();
  });

  it.each([
    { name: "delete b (slow, done), delete a (refused), b answers last", outcome: "refused" as const, error: "Couldn't delete the note: 409 busy", left: ["a"] },
    { name: "delete b (slow, done), delete a (done, its reply lost), b answers last", outcome: "applied, then failed" as const, error: "", left: [] },
    { name: "delete a (refused), then delete b (done)", outcome: "refused" as const, first: "a", error: "Couldn't delete the note: 409 busy", left: ["a"] },
  ])("$name", async ({ outcome, first = "b", error, left }) => {
    const { hold } = notesBackend(["a", "b"], { a: outcome });
    const { store, remove } = await openPanel();
    const release = hold(first);
    remove(first);
    await settle(10);
    if (first === "a") release();
    await settle(10);
    remove(first === "a" ? "b" : "a");
    await settle(10);
    release();
    await settle(10);
    expect([store.error, store.notes.map((entry) => entry.id)]).toEqual([error, left]);
    store.close();
  });
});
