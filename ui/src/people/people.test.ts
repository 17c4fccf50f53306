import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeBackend, HttpError, settle, type Reply } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";
import { samplesText } from "./people.svelte";

afterEach(() => removeFakeShell());

async function freshPeople() {
  vi.resetModules();
  const people = await import("./people.svelte");
  const confirm = await import("../stores/confirm.svelte");
  return { ...people, ...confirm };
}

const PEOPLE = [
  { id: "p-1", name: "Priya", samples: 4 },
  { id: "p-2", name: "Jonas", samples: 1 },
];

async function loadedPage(routes: Record<string, unknown> = {}) {
  const backend = fakeBackend({ "GET /people": { people: PEOPLE }, ...routes });
  const modules = await freshPeople();
  const page = new modules.PeopleStore();
  await page.load();
  backend.requests.length = 0;
  return { backend, page, ...modules };
}

type Page = Awaited<ReturnType<typeof loadedPage>>["page"];
type Confirm = Awaited<ReturnType<typeof loadedPage>>["ConfirmDialogStore"];

describe("PeopleStore", () => {
  it("loads the list, and shows a failed load's message alone", async () => {
    const { backend, page } = await loadedPage();
    expect([page.people.map((p) => p.name), page.loading, page.error]).toEqual([["Priya", "Jonas"], false, ""]);
    backend.routes["GET /people"] = new HttpError(500, "db locked");
    await page.load();
    expect([page.people.length, page.loading, page.error]).toEqual([2, false, "500 db locked"]);
  });

  it.each([
    { name: "saves the trimmed name and reloads", typed: "  Priya R. ", reply: { ok: true }, requests: ["POST /people/p-1/rename", "GET /people"], open: false, error: "" },
    { name: "closes without sending for a blank name", typed: "   ", reply: { ok: true }, requests: [], open: false, error: "" },
    // The backend may have taken it all the same: the list is read again, and the error stays.
    { name: "keeps the box open when refused", typed: "X", reply: new HttpError(400, "taken"), requests: ["POST /people/p-1/rename", "GET /people"], open: true, error: "400 taken" },
  ])("rename $name", async ({ typed, reply, requests, open, error }) => {
    const { backend, page } = await loadedPage({ "POST /people/p-1/rename": reply });
    page.startRename(PEOPLE[0]!);
    page.editName = typed;
    await page.saveRename();
    await vi.waitFor(() => expect(backend.requests).toEqual(requests));
    if (requests.length) expect(backend.bodies("POST /people/p-1/rename")).toEqual([{ name: typed.trim() }]);
    expect([page.editingId !== null, page.error]).toEqual([open, error]);
  });

  it("starting a rename ends merge mode, and starting a merge closes the rename box", async () => {
    const { page } = await loadedPage();
    page.startMerge(PEOPLE[0]!);
    page.startRename(PEOPLE[1]!);
    expect([page.mergeSourceId, page.editingId]).toEqual([null, "p-2"]);
    page.startMerge(PEOPLE[1]!);
    expect([page.mergeSourceId, page.editingId]).toEqual(["p-2", null]);
  });

  it("merges the chosen source into the pressed row after confirming", async () => {
    const { backend, page, ConfirmDialogStore } = await loadedPage({ "POST /people/merge": { ok: true } });
    page.startMerge(PEOPLE[0]!);
    page.pickMergeTarget(PEOPLE[0]!);
    expect(ConfirmDialogStore.open).toBe(false);
    page.pickMergeTarget(PEOPLE[1]!);
    expect(page.mergeSourceId).toBeNull();
    expect([ConfirmDialogStore.title, ConfirmDialogStore.body, ConfirmDialogStore.confirmLabel]).toEqual([
      "Merge these people?",
      "Combine “Priya” into “Jonas” — their voice samples are pooled and “Priya” is removed. Future sessions will recognize them as “Jonas”.",
      "Merge",
    ]);
    ConfirmDialogStore.confirm();
    await vi.waitFor(() => expect(backend.requests).toEqual(["POST /people/merge", "GET /people"]));
    expect(backend.bodies("POST /people/merge")).toEqual([{ keep_id: "p-2", drop_id: "p-1" }]);
  });

  it("cancelling the merge question leaves merge mode off and sends nothing", async () => {
    const { backend, page, ConfirmDialogStore } = await loadedPage();
    page.startMerge(PEOPLE[0]!);
    page.pickMergeTarget(PEOPLE[1]!);
    ConfirmDialogStore.cancel();
    expect([page.mergeSourceId, backend.requests]).toEqual([null, []]);
  });

  // A failed call may still have been taken by the backend: the list is read again, and the error
  // stays while its person is listed (gone, the person was forgotten after all).
  it.each([
    { name: "done", taken: true, reply: { ok: true }, error: "", people: ["Priya"] },
    { name: "refused", taken: false, reply: new HttpError(404, "gone"), error: "404 gone", people: ["Priya", "Jonas"] },
    { name: "done, its reply lost", taken: true, reply: new HttpError(500, "reply lost"), error: "", people: ["Priya"] },
  ])("forget after confirming, $name", async ({ taken, reply, error, people }) => {
    let stored = [PEOPLE[0]!, { id: "p/2", name: "Jonas", samples: 1 }];
    const { backend, page, ConfirmDialogStore } = await loadedPage({
      "GET /people": () => ({ people: stored }),
      "DELETE /people/p%2F2": () => {
        if (taken) stored = stored.filter((person) => person.id !== "p/2");
        return reply;
      },
    });
    page.forget({ id: "p/2", name: "Jonas", samples: 1 });
    expect([ConfirmDialogStore.title, ConfirmDialogStore.confirmLabel]).toEqual(["Forget Jonas?", "Forget"]);
    expect(ConfirmDialogStore.body).toBe(
      "Deletes Jonas's voice profile, so new sessions won't auto-recognize them (you can always name them again). Existing transcripts keep the name already saved.",
    );
    ConfirmDialogStore.confirm();
    await vi.waitFor(() => expect(backend.requests).toEqual(["DELETE /people/p%2F2", "GET /people"]));
    await vi.waitFor(() => expect([page.people.map((person) => person.name), page.error]).toEqual([people, error]));
  });

  // The backend's people as they stand: each call is handled when it arrives (once released, when
  // the test holds it), and refuses a person no longer there with a 404.
  type Outcome = "ok" | "refused" | "applied, then failed";
  function peopleBackend(outcomes: Record<string, Outcome> = {}) {
    let stored = [...PEOPLE, { id: "p-3", name: "Marco", samples: 2 }];
    const holds = new Map<string, ReturnType<typeof deferred>>();
    const has = (id: string) => stored.some((person) => person.id === id);
    const call = (key: string, ids: string[], apply: () => void) => async () => {
      await holds.get(key)?.promise;
      if (!ids.every(has)) return new HttpError(404, '{"detail":"no such person"}');
      const outcome = outcomes[key] ?? "ok";
      if (outcome === "refused") return new HttpError(409, `${key} refused`);
      apply();
      return outcome === "ok" ? { ok: true } : new HttpError(500, "reply lost");
    };
    const routes: Record<string, unknown> = {
      "GET /people": () => ({ people: stored }),
      "POST /people/merge": (body: unknown) => {
        const { keep_id: keep, drop_id: drop } = body as { keep_id: string; drop_id: string };
        return call(`merge ${drop}`, [keep, drop], () => (stored = stored.filter((person) => person.id !== drop)))();
      },
    };
    for (const { id } of stored) {
      routes[`DELETE /people/${id}`] = call(`forget ${id}`, [id], () => (stored = stored.filter((person) => person.id !== id)));
      routes[`POST /people/${id}/rename`] = (body: unknown) =>
        call(`rename ${id}`, [id], () => (stored = stored.map((person) => (person.id === id ? { ...person, name: (body as { name: string }).name } : person))))();
    }
    return {
      backend: fakeBackend(routes as Parameters<typeof fakeBackend>[0]),
      hold(key: string) {
        const held = deferred();
        holds.set(key, held);
        return () => held.release(null);
      },
    };
  }

  async function openedPage() {
    const modules = await freshPeople();
    const page = new modules.PeopleStore();
    await page.load();
    const person = (id: string) => page.people.find((entry) => entry.id === id) ?? { id, name: id, samples: 0 };
    const confirm = () => modules.ConfirmDialogStore.open && modules.ConfirmDialogStore.confirm();
    const acts = {
      forget: (id: string) => (page.forget(person(id)), confirm()),
      merge: (id: string) => (page.startMerge(person(id)), page.pickMergeTarget(person("p-3")), confirm()),
      rename: (id: string) => (page.startRename(person(id)), (page.editName = `${person(id).name} R.`), void page.saveRename()),
    };
    return { page, acts };
  }

  it.each([
    { action: "forget" as const, call: "DELETE /people/p-1" },
    { action: "merge" as const, call: "POST /people/merge" },
    // A rename on its way holds them back too (a rename again is only sent after it).
    { action: "forget" as const, first: "rename" as const, call: "DELETE /people/p-1" },
  ])("$action pressed again while its call runs sends nothing more and says nothing failed", async ({ action, first = action, call }) => {
    const { backend, hold } = peopleBackend();
    const { page, acts } = await openedPage();
    const release = hold(`${first} p-1`);
    acts[first]("p-1");
    await settle(10);
    acts[action]("p-1");
    await settle(10);
    release();
    await settle(10);
    expect([backend.requests.filter((request) => request === call).length, page.error]).toEqual([first === action ? 1 : 0, ""]);
  });

  it.each([
    { name: "forget Jonas (slow, done), forget Priya (refused), Jonas answers last", first: "forget p-2", then: "forget p-1", outcome: "refused" as const, error: "forget p-1 refused", people: ["Priya", "Marco"] },
    { name: "rename Priya (refused), then forget Jonas (done)", first: "rename p-1", then: "forget p-2", outcome: "refused" as const, error: "rename p-1 refused", people: ["Priya", "Marco"] },
    { name: "forget Jonas (slow, done), merge Priya (done, its reply lost), Jonas answers last", first: "forget p-2", then: "merge p-1", outcome: "applied, then failed" as const, error: "", people: ["Marco"] },
  ])("$name: an error stays while its person is listed", async ({ first, then, outcome, error, people }) => {
    const failing = first.startsWith("rename") ? first : then;
    const { hold } = peopleBackend({ [failing]: outcome });
    const { page, acts } = await openedPage();
    const act = (key: string) => {
      const [action, id] = key.split(" ") as ["forget" | "merge" | "rename", string];
      acts[action](id);
    };
    const release = failing === first ? () => {} : hold(first);
    act(first);
    await settle(10);
    act(then);
    await settle(10);
    release();
    await settle(10);
    expect([page.error.replace(/^\d+ /, ""), page.people.map((person) => person.name)]).toEqual([error, people]);
  });

  // A rename's reply closes the box that sent it only: not another person's box opened since, nor
  // its own box once the user has typed on in it.
  it.each([
    { name: "another person's box opened since", then: (page: InstanceType<Awaited<ReturnType<typeof freshPeople>>["PeopleStore"]>) => (page.cancelRename(), page.startRename(PEOPLE[1]!), (page.editName = "Jonas B.")), open: "p-2", typed: "Jonas B." },
    { name: "its own box typed on since", then: (page: InstanceType<Awaited<ReturnType<typeof freshPeople>>["PeopleStore"]>) => (page.editName = "Priya Rao"), open: "p-1", typed: "Priya Rao" },
  ])("a rename's success with $name", async ({ then, open, typed }) => {
    const { hold } = peopleBackend();
    const { page } = await openedPage();
    const release = hold("rename p-1");
    page.startRename(PEOPLE[0]!);
    page.editName = "Priya R.";
    const saving = page.saveRename();
    then(page);
    release();
    await saving;
    expect([page.editingId, page.editName]).toEqual([open, typed]);
  });

  // A rename is on its way when the box is closed and opened again (on the same person or
  // another) and a name typed there; the rename's answer closes only the box that sent it.
  it.each([
    { name: "the same person, the rename stored", reopen: PEOPLE[0]!, reply: { ok: true } as Reply, shown: "Priya R.", error: "" },
    { name: "the same person, the rename refused", reopen: PEOPLE[0]!, reply: new HttpError(400, "taken") as Reply, shown: "Priya R.", error: "400 taken" },
    { name: "another person, the rename stored", reopen: PEOPLE[1]!, reply: { ok: true } as Reply, shown: "Jonas", error: "" },
  ])("a rename box opened again while a rename is on its way: $name", async ({ reopen, reply, shown, error }) => {
    const answer = deferred<Reply>();
    let renames = 0;
    const { backend, page } = await loadedPage({ "POST /people/p-1/rename": () => (renames++ === 0 ? answer.promise : { ok: true }), "POST /people/p-2/rename": { ok: true } });
    page.startRename(PEOPLE[0]!);
    page.editName = "Priya R.";
    const saving = page.saveRename();
    page.cancelRename();
    page.startRename(reopen);
    expect([page.editingId, page.editName]).toEqual([reopen.id, shown]);
    page.editName = `${shown} (new)`;
    answer.release(reply);
    await saving;
    await settle(10);
    expect([page.editingId, page.editName, page.error]).toEqual([reopen.id, `${shown} (new)`, error]);
    await page.saveRename();
    expect(backend.bodies(`POST /people/${reopen.id}/rename`).at(-1)).toEqual({ name: `${shown} (new)` });
    expect(page.editingId).toBeNull();
  });

  it("another name saved while the first rename is on its way is sent after it, and closes the box", async () => {
    const answers = [deferred<Reply>(), deferred<Reply>()];
    let renames = 0;
    const { backend, page } = await loadedPage({ "POST /people/p-1/rename": () => answers[renames++]!.promise });
    page.startRename(PEOPLE[0]!);
    page.editName = "Priya R.";
    const first = page.saveRename();
    page.editName = "Priya Rao";
    const second = page.saveRename();
    answers[0]!.release({ ok: true });
    await first;
    expect(page.editingId).toBe("p-1");
    answers[1]!.release({ ok: true });
    await second;
    expect([backend.bodies("POST /people/p-1/rename"), page.editingId]).toEqual([[{ name: "Priya R." }, { name: "Priya Rao" }], null]);
  });

  // A second press while the call runs sends nothing; the person's row takes it again once
  // the list has been read after the call.
  it.each([
    { name: "Save of a rename", route: "POST /people/p-1/rename", press: (page: Page) => (page.editingId === null && (page.startRename(PEOPLE[0]!), (page.editName = "Priya R.")), page.saveRename()) },
    { name: "Forget", route: "DELETE /people/p-1", press: (page: Page, confirm: Confirm) => (page.forget(PEOPLE[0]!), confirm.confirm()) },
    {
      name: "Merge",
      route: "POST /people/merge",
      press: (page: Page, confirm: Confirm) => (page.startMerge(PEOPLE[0]!), page.pickMergeTarget(PEOPLE[1]!), confirm.confirm()),
    },
  ])("$name pressed twice while its call runs: one call", async ({ route, press }) => {
    const answer = deferred<Reply>();
    const { backend, page, ConfirmDialogStore } = await loadedPage({ [route]: () => answer.promise });
    const first = press(page, ConfirmDialogStore);
    await settle(10);
    void press(page, ConfirmDialogStore);
    await settle(10);
    answer.release({ ok: true });
    await first;
    await vi.waitFor(() => expect(backend.requests).toContain("GET /people"));
    await settle(10);
    expect([backend.requests.filter((request) => request === route).length, page.busy("p-1")]).toEqual([1, false]);
  });

  it.each([
    { samples: 1, text: "1 sample" },
    { samples: 0, text: "0 samples" },
    { samples: 4, text: "4 samples" },
  ])("$samples samples read $text", ({ samples, text }) => {
    expect(samplesText(samples)).toBe(text);
  });
});

// The page says no one is named only when the backend said so: a failed first read shows its
// error alone.
describe("the People page's empty state", () => {
  let cleanup: () => void = () => {};
  afterEach(() => cleanup());

  it.each([
    { name: "an empty list read", list: { people: [] }, error: null, empty: true },
    { name: "a failed first read", list: new HttpError(500, "db locked"), error: "500 db locked", empty: false },
  ])("$name", async ({ list, error, empty }) => {
    fakeBackend({ "GET /people": list });
    vi.resetModules();
    const { default: PeopleSection } = await import("./PeopleSection.svelte");
    const testing = await import("@testing-library/svelte");
    cleanup = testing.cleanup;
    const view = testing.render(PeopleSection);
    await vi.waitFor(() => expect(view.queryByText(/Loading/)).toBeNull());
    expect([view.queryByRole("alert")?.textContent ?? null, view.queryByText(/^\s*No one yet/) !== null]).toEqual([error, empty]);
  });
});
