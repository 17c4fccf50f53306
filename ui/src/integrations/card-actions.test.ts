import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeBackend, heldWrites, HttpError, settle, type Reply, type WriteOutcome } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";
import type { IntegrationRecord } from "./integrations.svelte";
import { connector, freshIntegrations, loadedStore, PROVIDERS, synced, type Store } from "./test-fixtures";

// Each connector's card keeps to its own connector: an action takes one press at a time, a
// reply about a connector from before its latest add changes nothing, and an error stays
// until something shows it wrong.

let cleanup: () => void = () => {};

afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.useRealTimers();
});

const ids = (store: Store) => store.integrations.map((record) => record.instance_id);

describe("a card's action pressed twice while its call runs", () => {
  // The card as the user sees it: the second press finds the button disabled, and the
  // connector gets one call.
  it.each([
    { action: "Sync now", route: "POST /sync/a" },
    { action: "Grant access", route: "POST /integrations/a/auth" },
    { action: "Pause", route: "POST /integrations/a/pause" },
    { action: "Save", route: "PATCH /integrations/a", before: "Edit settings of Chat a" },
  ])("$action: one call", async ({ action, route, before }) => {
    const held = deferred<Reply>();
    const start = action === "Grant access" ? connector("a", { health: { status: "needs_auth", detail: "", capabilities: {} } }) : connector("a");
    const backend = fakeBackend({
      "GET /integrations": { integrations: [start] },
      "GET /integrations/providers": PROVIDERS,
      "GET /integrations/a": synced("a", 200),
      "GET /integrations/a/sources": {},
      [route]: () => held.promise,
    });
    const { IntegrationsStore } = await freshIntegrations();
    const { default: IntegrationCard } = await import("./IntegrationCard.svelte");
    const testing = await import("@testing-library/svelte");
    cleanup = testing.cleanup;
    await IntegrationsStore.load();
    testing.render(IntegrationCard, { id: "a" });
    if (before) await testing.fireEvent.click(testing.screen.getByRole("button", { name: before }));
    const button = testing.screen.getByRole("button", { name: action });
    await testing.fireEvent.click(button);
    await testing.fireEvent.click(button);
    expect(button).toBeDisabled();
    held.release(connector("a"));
    // A sync polls the connector 1.5 s after it started.
    await vi.waitFor(() => expect(IntegrationsStore.isBusy("a")).toBe(false), { timeout: 10_000 });
    expect(backend.requests.filter((request) => request === route)).toHaveLength(1);
  });

  it("Remove: asked once, removed once", async () => {
    const held = deferred<Reply>();
    const { backend, IntegrationsStore, ConfirmDialogStore } = await loadedStore({ "DELETE /integrations/a": () => held.promise });
    IntegrationsStore.confirmRemove(IntegrationsStore.find("a")!);
    ConfirmDialogStore.confirm();
    ConfirmDialogStore.confirm();
    expect(IntegrationsStore.isBusy("a")).toBe(true);
    held.release({ ok: true });
    await vi.waitFor(() => expect(ids(IntegrationsStore)).toEqual(["b"]));
    expect(backend.requests).toEqual(["DELETE /integrations/a"]);
  });
});

describe("a reply about a card from before its latest add", () => {
  // A call about card "a" is on its way when "a" leaves the list (removed elsewhere, as a
  // list read shows) and is added again with the same id. The old call then answers: it
  // is about the connector that is gone, and the card added since stays.
  const oldCalls: { name: string; route: string; start(store: Store): Promise<unknown>; answer: Reply }[] = [
    { name: "a sync's poll answering 404", route: "GET /integrations/a", start: (store) => store.syncNow("a"), answer: new HttpError(404, '{"detail":"Not Found"}') },
    { name: "a pause answering 404", route: "POST /integrations/a/pause", start: (store) => store.pause("a"), answer: new HttpError(404, '{"detail":"Not Found"}') },
    { name: "a removal answering that it removed it", route: "DELETE /integrations/a", start: (store) => store.remove("a"), answer: { ok: true } },
  ];
  const readds: { how: string; add(store: Store, backend: { routes: Record<string, unknown> }): Promise<unknown> }[] = [
    { how: "the page's add", add: (store) => store.add({ provider: "slack", display_name: "Chat a", capabilities: ["messages"] }) },
    {
      how: "a list read",
      add: (store, backend) => {
        backend.routes["GET /integrations"] = { integrations: [connector("a", { display_name: "Chat a again" }), connector("b")] };
        return store.load();
      },
    },
  ];

  it.each(oldCalls.flatMap((call) => readds.map((readd) => ({ ...call, ...readd }))))("$name after $how: the card stays", async ({ route, start, answer, add }) => {
    vi.useFakeTimers();
    const held = deferred<Reply>();
    const { backend, IntegrationsStore } = await loadedStore({
      "POST /sync/a": { ok: true },
      "GET /integrations/a": connector("a", { display_name: "Chat a again" }),
      [route]: () => held.promise,
      "POST /integrations": connector("a", { display_name: "Chat a again" }),
    });
    const running = start(IntegrationsStore);
    await vi.advanceTimersByTimeAsync(1500);
    expect(backend.requests).toContain(route);
    backend.routes["GET /integrations"] = { integrations: [connector("b")] };
    await IntegrationsStore.load();
    expect(ids(IntegrationsStore)).toEqual(["b"]);
    await add(IntegrationsStore, backend);
    held.release(answer);
    await running;
    await settle();
    expect(IntegrationsStore.integrations.map((record) => `${record.instance_id}:${record.display_name}`).sort()).toEqual(["a:Chat a again", "b:Chat b"]);
    expect(IntegrationsStore.error).toBeNull();
  });
});

describe("an add whose call failed", () => {
  // What the list read after the failed add shows decides: a connector this add made (one
  // not listed before, of the kind and name sent) means the add was taken, and the form
  // closes; otherwise the form stays open with the error, for the user to try again.
  const cases: { name: string; outcome: WriteOutcome; made: IntegrationRecord | null; readFails?: boolean; open: boolean; error: string | null; ids: string[] }[] = [
    { name: "taken: the read lists it", outcome: "applied, then failed", made: connector("c", { display_name: "Work chat" }), open: false, error: null, ids: ["a", "b", "c"] },
    { name: "refused", outcome: false, made: null, open: true, error: "500 write 1 refused", ids: ["a", "b"] },
    { name: "taken, but the read fails", outcome: "applied, then failed", made: connector("c", { display_name: "Work chat" }), readFails: true, open: true, error: "500 write 1 refused", ids: ["a", "b"] },
    { name: "refused, and another connector added elsewhere meanwhile", outcome: false, made: connector("d", { display_name: "Team chat" }), open: true, error: "500 write 1 refused", ids: ["a", "b", "d"] },
  ];

  it.each(cases)("$name", async ({ outcome, made, readFails, open, error, ids: shown }) => {
    let listed = [connector("a"), connector("b")];
    let reads = 0;
    const write = heldWrites([outcome], () => void (listed = [...listed, made!]));
    const { backend, IntegrationsStore, AddIntegrationForm } = await loadedStore({
      // The page's first read answers; with `readFails`, the read after the failed add does not.
      "GET /integrations": () => (readFails && reads++ > 0 ? new HttpError(502, "backend busy") : { integrations: listed }),
      "POST /integrations": write.route,
    });
    if (outcome === false && made) listed = [...listed, made];
    const form = new AddIntegrationForm();
    form.show();
    form.name = "Work chat";
    const connecting = form.connect();
    await settle();
    // Connect again while the add and its read are on their way: nothing more is sent.
    void form.connect();
    await write.handleUntil(connecting, "in send order");
    await settle();
    expect([form.open, IntegrationsStore.error, ids(IntegrationsStore)]).toEqual([open, error, shown]);
    expect(backend.requests.filter((request) => request === "POST /integrations")).toHaveLength(1);
  });
});

describe("the add form opened again while an add is on its way", () => {
  // The user cancels the form while its add is on its way, opens it again and types a name:
  // the first add's answer leaves the form opened since as the user left it.
  it.each<{ outcome: WriteOutcome }>([{ outcome: true }, { outcome: false }])("the first add $outcome", async ({ outcome }) => {
    const write = heldWrites([outcome], () => {}, () => connector("c", { display_name: "Work chat" }));
    const { AddIntegrationForm } = await loadedStore({ "POST /integrations": write.route });
    const form = new AddIntegrationForm();
    form.show();
    form.name = "Work chat";
    const connecting = form.connect();
    form.open = false;
    form.show();
    form.name = "Team chat";
    await write.handleUntil(connecting, "in send order");
    expect([form.open, form.name]).toEqual([true, "Team chat"]);
  });
});

describe("the page's error keeps to what it says failed", () => {
  // A Microsoft setup save is on its way when card "a"'s pause fails; the save then stores:
  // the card's error is still true, and stays.
  it("a Microsoft setup save stored after a card's action failed leaves the card's error", async () => {
    const save = deferred<Reply>();
    const { IntegrationsStore } = await loadedStore({
      "GET /config/provider-auth": { provider_auth: {} },
      "PUT /config/provider-auth": () => save.promise,
      "POST /integrations/a/pause": new HttpError(409, "needs access"),
      "GET /integrations/a": connector("a"),
    });
    await IntegrationsStore.loadProviderAuth();
    IntegrationsStore.msgraphClientId = "0000-1111";
    const saving = IntegrationsStore.saveProviderAuth();
    await IntegrationsStore.pause("a");
    save.release(null);
    await saving;
    expect([IntegrationsStore.error, IntegrationsStore.providerAuthSaved]).toEqual(["409 needs access", true]);
  });
});
