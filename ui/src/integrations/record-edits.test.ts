import { afterEach, describe, expect, it, vi } from "vitest";
import { HANDLINGS, heldWrites, settle, type WriteOutcome } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";
import type { IntegrationRecord } from "./integrations.svelte";
import { connector, loadedStore, type Modules, type Store } from "./test-fixtures";

// Whole-record saves of the Integrations page (the Microsoft setup, a card's settings form):
// only what the user changed stays through reads, and an answer touches only what it sent.

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
});

const requestsOf = (backend: { requests: string[] }, key: string) => backend.requests.filter((request) => request === key).length;

describe("Microsoft account setup: overlapping saves", () => {
  // Save 1 sends the tenant "contoso", save 2 "fabrikam"; before save 2 answers the user may
  // type the tenant back to "contoso", after `typedAfter` answers (0: before any). Once the
  // setup has been read again, a last save sends what the page then shows.
  const cases: { name: string; outcomes: WriteOutcome[]; typedAfter: number | null; shown: string; held: string }[] = [
    { name: "save 1 stored, save 2 applied then failed, typed back after save 1 answered", outcomes: [true, "applied, then failed"], typedAfter: 1, shown: "contoso", held: "fabrikam" },
    { name: "save 1 stored, save 2 applied then failed, typed back before either answered", outcomes: [true, "applied, then failed"], typedAfter: 0, shown: "contoso", held: "fabrikam" },
    { name: "save 1 stored, save 2 refused, typed back after save 1 answered", outcomes: [true, false], typedAfter: 1, shown: "contoso", held: "contoso" },
    { name: "save 1 applied then failed, save 2 stored, typed back after save 1 answered", outcomes: ["applied, then failed", true], typedAfter: 1, shown: "contoso", held: "fabrikam" },
    { name: "save 1 stored, save 2 refused, nothing typed after", outcomes: [true, false], typedAfter: null, shown: "fabrikam", held: "contoso" },
    { name: "save 1 stored, save 2 applied then failed, nothing typed after", outcomes: [true, "applied, then failed"], typedAfter: null, shown: "fabrikam", held: "fabrikam" },
  ];

  it.each(cases.flatMap((entry) => HANDLINGS.map((handling) => ({ ...entry, handling }))))("$name, $handling", async ({ outcomes, typedAfter, shown, held: heldAfter, handling }) => {
    const held = { client_id: "abc", tenant: "common" };
    const writes = heldWrites([...outcomes, true], (body) => void Object.assign(held, { tenant: (body as typeof held).tenant }));
    const { backend, IntegrationsStore } = await loadedStore({
      "GET /config/provider-auth": () => ({ provider_auth: { msgraph: { ...held } } }),
      "PUT /config/provider-auth": writes.route,
    });
    await IntegrationsStore.loadProviderAuth();
    const typeBack = () => void (IntegrationsStore.msgraphTenant = "contoso");
    IntegrationsStore.msgraphTenant = "contoso";
    const saves = [IntegrationsStore.saveProviderAuth()];
    IntegrationsStore.msgraphTenant = "fabrikam";
    saves.push(IntegrationsStore.saveProviderAuth());
    if (typedAfter === 0) typeBack();
    let answers = 0;
    await writes.handleUntil(Promise.all(saves), handling, () => {
      answers += 1;
      if (answers === typedAfter) typeBack();
    });
    await vi.waitFor(() => expect(requestsOf(backend, "GET /config/provider-auth")).toBe(2));
    await settle();
    expect([IntegrationsStore.msgraphTenant, held.tenant]).toEqual([shown, heldAfter]);
    await writes.handleUntil(IntegrationsStore.saveProviderAuth(), "in send order");
    expect(backend.bodies("PUT /config/provider-auth").map((body) => (body as typeof held).tenant)).toEqual(["contoso", "fabrikam", shown]);
    expect([held.tenant, IntegrationsStore.msgraphTenant, IntegrationsStore.providerAuthSaved]).toEqual([shown, shown, true]);
  });
});

describe("Microsoft account setup: Save pressed again while its save is on its way", () => {
  it.each([
    { name: "nothing changed since: nothing more is sent", change: () => {}, sent: ["0000-1111"] },
    { name: "the client id changed since: the new one is sent after it", change: (store: Store) => void (store.msgraphClientId = "2222-3333"), sent: ["0000-1111", "2222-3333"] },
  ])("$name", async ({ change, sent }) => {
    const writes = heldWrites([true, true], () => {});
    const { backend, IntegrationsStore } = await loadedStore({ "GET /config/provider-auth": { provider_auth: {} }, "PUT /config/provider-auth": writes.route });
    await IntegrationsStore.loadProviderAuth();
    IntegrationsStore.msgraphClientId = "0000-1111";
    const first = IntegrationsStore.saveProviderAuth();
    change(IntegrationsStore);
    const second = IntegrationsStore.saveProviderAuth();
    await writes.handleUntil(Promise.all([first, second]), "in send order");
    expect(backend.bodies("PUT /config/provider-auth").map((body) => (body as { client_id: string }).client_id)).toEqual(sent);
    expect([IntegrationsStore.error, IntegrationsStore.providerAuthSaved]).toEqual([null, true]);
  });
});

describe("a whole-record save that failed, then a change made elsewhere", () => {
  const failures: WriteOutcome[] = [false, "applied, then failed"];

  // The change elsewhere comes while the save is on its way, or once its failure has been
  // read again (and the page is then shown again).
  const whens = ["while the save is on its way", "after the read that follows its failure"] as const;

  // The user changes the client id and saves; the save fails. The tenant is changed
  // elsewhere. The client id typed stays, the tenant follows the backend, and the next save
  // sends it as the backend holds it.
  it.each(failures.flatMap((outcome) => whens.map((when) => ({ outcome, when }))))("Microsoft setup, save $outcome, tenant changed $when", async ({ outcome, when }) => {
    const held = { client_id: "abc", tenant: "contoso" };
    const changeElsewhere = () => void (held.tenant = "fabrikam");
    // A save applied takes the backend's tenant back to what it sent; the change comes after it.
    const writes = heldWrites([outcome, true], (body) => {
      Object.assign(held, body as typeof held);
      if (when === whens[0] && writes.sent() === 1) changeElsewhere();
    });
    const { backend, IntegrationsStore } = await loadedStore({
      "GET /config/provider-auth": () => ({ provider_auth: { msgraph: { client_id: held.client_id, tenant: held.tenant } } }),
      "PUT /config/provider-auth": writes.route,
    });
    await IntegrationsStore.loadProviderAuth();
    IntegrationsStore.msgraphClientId = "0000-1111";
    const saving = IntegrationsStore.saveProviderAuth();
    if (when === whens[0]) changeElsewhere();
    await writes.handleUntil(saving, "in send order");
    await vi.waitFor(() => expect(requestsOf(backend, "GET /config/provider-auth")).toBe(2));
    if (when === whens[1]) {
      changeElsewhere();
      await IntegrationsStore.loadProviderAuth();
    }
    await vi.waitFor(() => expect([IntegrationsStore.msgraphClientId, IntegrationsStore.msgraphTenant]).toEqual(["0000-1111", "fabrikam"]));
    await writes.handleUntil(IntegrationsStore.saveProviderAuth(), "in send order");
    expect(backend.bodies("PUT /config/provider-auth").at(-1)).toEqual({ provider: "msgraph", client_id: "0000-1111", tenant: "fabrikam" });
  });

  // A card's settings form stays open after its failed save; the backend's record changes
  // elsewhere and the page reads the list again. The field the user changed stays, the others
  // show the backend's record, and the next save sends them as the backend holds them.
  const elsewhere: { name: string; change: Partial<IntegrationRecord>; shown: Record<string, unknown>; sent: Record<string, unknown> }[] = [
    { name: "the interval", change: { sync_interval_min: 30 }, shown: { name: "Work chat", interval: "30" }, sent: { display_name: "Work chat", sync_interval_min: 30 } },
    { name: "the capabilities", change: { capabilities: ["messages", "issues"] }, shown: { name: "Work chat", capabilities: ["messages", "issues"] }, sent: { display_name: "Work chat", capabilities: ["messages", "issues"] } },
    { name: "the name the user changed", change: { display_name: "Renamed elsewhere" }, shown: { name: "Work chat", interval: "10" }, sent: { display_name: "Work chat", sync_interval_min: 10 } },
  ];
  it.each(failures.flatMap((outcome) => whens.flatMap((when) => elsewhere.map((entry) => ({ ...entry, outcome, when })))))(
    "a card's settings, save $outcome, $name changed $when",
    async ({ outcome, when, change, shown, sent }) => {
      let record = connector("a");
      const changeElsewhere = () => void (record = { ...record, ...change });
      // A save applied takes the backend's record back to what it sent; the change comes after it.
      const writes = heldWrites(
        [outcome, true],
        (body) => {
          record = { ...record, ...(body as object) };
          if (when === whens[0] && writes.sent() === 1) changeElsewhere();
        },
        () => record,
      );
      const { backend, IntegrationsStore, IntegrationSettingsForm } = await loadedStore({
        "GET /integrations": () => ({ integrations: [record, connector("b")] }),
        "GET /integrations/a": () => record,
        "GET /integrations/a/sources": {},
        "PATCH /integrations/a": writes.route,
      });
      const form = new IntegrationSettingsForm("a");
      form.show();
      form.name = "Work chat";
      const saving = form.save();
      if (when === whens[0]) changeElsewhere();
      await writes.handleUntil(saving, "in send order");
      await vi.waitFor(() => expect(requestsOf(backend, "GET /integrations/a")).toBe(1));
      await settle();
      if (when === whens[1]) {
        changeElsewhere();
        await IntegrationsStore.load();
      }
      // The card follows its record, as the page shows it.
      form.follow();
      expect(form.open).toBe(true);
      expect(Object.fromEntries(Object.keys(shown).map((key) => [key, form[key as keyof typeof form]]))).toEqual(shown);
      await writes.handleUntil(form.save(), "in send order");
      expect(backend.bodies("PATCH /integrations/a").at(-1)).toMatchObject(sent);
      expect(form.open).toBe(false);
    },
  );
});

describe("a card's settings form opened again while its save is on its way", () => {
  const reopenings: { how: string; reopen: (form: InstanceType<Modules["IntegrationSettingsForm"]>, modules: Modules) => InstanceType<Modules["IntegrationSettingsForm"]> }[] = [
    { how: "the gear closes and opens it", reopen: (form) => (form.toggleOpen(), form.toggleOpen(), form) },
    {
      how: "the page is shown again",
      reopen: (_form, modules) => {
        const form = new modules.IntegrationSettingsForm("a");
        form.show();
        return form;
      },
    },
  ];
  const outcomes: WriteOutcome[] = [true, false, "applied, then failed"];

  // The interval is changed to 5 and saved; while that save is on its way the form is opened
  // again, starting from what the save sends, and a new name is typed. Save 1's answer leaves
  // the new opening open with both; its save sends both on top of the card's record.
  it.each(reopenings.flatMap((entry) => outcomes.map((outcome) => ({ ...entry, outcome }))))("$how, save 1 $outcome", async ({ reopen, outcome }) => {
    let record = connector("a");
    const writes = heldWrites([outcome, true], (body) => void (record = { ...record, ...(body as object) }), () => record);
    const { backend, IntegrationsStore, ...modules } = await loadedStore({
      "GET /integrations": () => ({ integrations: [record, connector("b")] }),
      "GET /integrations/a": () => record,
      "GET /integrations/a/sources": {},
      "PATCH /integrations/a": writes.route,
    });
    const first = new modules.IntegrationSettingsForm("a");
    first.show();
    first.interval = "5";
    const saving = first.save();
    await settle();
    const form = reopen(first, { IntegrationsStore, ...modules } as Modules);
    expect([form.open, form.name, form.interval]).toEqual([true, "Chat a", "5"]);
    form.name = "Work chat";
    await writes.handleUntil(saving, "in send order");
    await settle();
    form.follow();
    expect([form.open, form.name, form.interval]).toEqual([true, "Work chat", "5"]);
    expect(IntegrationsStore.error).toBe(outcome === true ? null : "500 write 1 refused");
    await writes.handleUntil(form.save(), "in send order");
    expect(backend.bodies("PATCH /integrations/a").map((body) => [(body as IntegrationRecord).display_name, (body as IntegrationRecord).sync_interval_min])).toEqual([
      ["Chat a", 5],
      ["Work chat", 5],
    ]);
    expect([form.open, record.display_name, record.sync_interval_min]).toEqual([false, "Work chat", 5]);
  });
});
