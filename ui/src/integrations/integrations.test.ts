import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeBackend, HANDLINGS, heldWrites, holdableRoute, HttpError, settle, type Route, type WriteOutcome } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";
import { buildUpdate, calendarGroups, type SettingsValues } from "./forms.svelte";
import { connectorStatus, lastSyncText, statusLabel, statusTone, type IntegrationRecord } from "./integrations.svelte";
import { connector, freshIntegrations, loadedStore, needsAuth, PROVIDERS, synced } from "./test-fixtures";

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
});

describe("loading", () => {
  it("reads connectors and providers together and names providers", async () => {
    const { IntegrationsStore } = await loadedStore({});
    expect([IntegrationsStore.integrations.length, IntegrationsStore.loading, IntegrationsStore.error]).toEqual([2, false, null]);
    expect([IntegrationsStore.providerLabel("slack"), IntegrationsStore.providerLabel("fax")]).toEqual(["Slack", "fax"]);
  });

  it("shows the connectors even when the provider list fails, and says why", async () => {
    fakeBackend({ "GET /integrations": { integrations: [connector("a")] }, "GET /integrations/providers": new HttpError(502, "registry down") });
    const { IntegrationsStore } = await freshIntegrations();
    await IntegrationsStore.load();
    expect([IntegrationsStore.integrations.length, IntegrationsStore.providers, IntegrationsStore.error]).toEqual([1, [], "502 registry down"]);
  });

  it("gives empty sources when they cannot be read", async () => {
    const { IntegrationsStore } = await loadedStore({ "GET /integrations/a/sources": new HttpError(500, "x"), "GET /integrations/b/sources": { accounts: ["me"] } });
    expect(await IntegrationsStore.loadSources("a")).toEqual({ accounts: [], calendars: [] });
    expect(await IntegrationsStore.loadSources("b")).toEqual({ accounts: ["me"], calendars: [] });
  });
});

describe("adding", () => {
  it.each([
    { name: "uses the provider id for an empty name and closes", typed: "  ", reply: needsAuth("c"), sent: "slack", open: false, count: 3, error: null },
    { name: "stays open when the backend refuses", typed: "Work", reply: new HttpError(400, "slack cannot sync email"), sent: "Work", open: true, count: 2, error: '400 slack cannot sync email' },
  ])("$name", async ({ typed, reply, sent, open, count, error }) => {
    const { backend, IntegrationsStore, AddIntegrationForm } = await loadedStore({ "POST /integrations": reply });
    const form = new AddIntegrationForm();
    form.show();
    expect([form.provider, form.capabilities]).toEqual(["slack", ["messages"]]);
    form.choose("local_outlook");
    form.toggle("email");
    form.toggle("email");
    form.name = typed;
    await form.connect();
    expect(backend.bodies("POST /integrations")).toEqual([{ provider: "local_outlook", display_name: sent === "slack" ? "local_outlook" : sent, capabilities: ["calendar", "email"] }]);
    expect([form.open, IntegrationsStore.integrations.length, IntegrationsStore.error]).toEqual([open, count, error]);
  });

  it("adds once however often Connect is pressed while the first add is out", async () => {
  const reply = deferred();
  const { backend, AddIntegrationForm } = await loadedStore({ "POST /integrations": () => reply.promise });
  const form = new AddIntegrationForm();
  form.show();
  const first = form.connect();
  await form.connect();
  reply.release(needsAuth("c"));
  await first;
  expect([backend.requests, form.open, form.adding]).toEqual([["POST /integrations"], false, false]);
  });
});

describe("actions", () => {
  it("keeps a card busy while its own action runs, whatever other cards do", async () => {
    const slowA = deferred();
    const { IntegrationsStore } = await loadedStore({
      "POST /integrations/a/pause": () => slowA.promise,
      "POST /integrations/b/pause": connector("b", { paused: true }),
    });
    const first = IntegrationsStore.pause("a");
    const second = IntegrationsStore.pause("b");
    expect([IntegrationsStore.isBusy("a"), IntegrationsStore.isBusy("b")]).toEqual([true, true]);
    await second;
    expect([IntegrationsStore.isBusy("a"), IntegrationsStore.isBusy("b")]).toEqual([true, false]);
    slowA.release(connector("a", { paused: true }));
    await first;
    expect(IntegrationsStore.isBusy("a")).toBe(false);
    expect(IntegrationsStore.integrations.map((record) => record.paused)).toEqual([true, true]);
  });

  it("shows a failed action's message and clears it when the next one starts", async () => {
    const { backend, IntegrationsStore } = await loadedStore({ "POST /integrations/a/resume": new HttpError(409, "busy") });
    expect(await IntegrationsStore.resume("a")).toBe(false);
    expect(IntegrationsStore.error).toBe("409 busy");
    backend.routes["POST /integrations/a/resume"] = connector("a");
    const running = IntegrationsStore.resume("a");
    expect(IntegrationsStore.error).toBeNull();
    expect(await running).toBe(true);
  });

  it("removes only after confirming, with the id encoded", async () => {
    const { backend, IntegrationsStore, ConfirmDialogStore } = await loadedStore({ "DELETE /integrations/a%2Fb": { ok: true } }, [connector("a/b"), connector("c")]);
    IntegrationsStore.confirmRemove(IntegrationsStore.integrations[0]!);
    expect([ConfirmDialogStore.title, ConfirmDialogStore.confirmLabel, backend.requests]).toEqual(["Remove Chat a/b?", "Remove", []]);
    ConfirmDialogStore.confirm();
    await vi.waitFor(() => expect(IntegrationsStore.integrations.map((record) => record.instance_id)).toEqual(["c"]));
    expect(backend.requests).toEqual(["DELETE /integrations/a%2Fb"]);
  });
});

describe("a list read on its way while an action changes a card", () => {
  type Store = Awaited<ReturnType<typeof freshIntegrations>>["IntegrationsStore"];
  const summary = (list: IntegrationRecord[]) => list.map((record) => `${record.instance_id}:${record.display_name}${record.paused ? ":paused" : ""}`);

  // The backend's connectors as they stand; a list read answers with them as they were when
  // it arrived.
  function connectorBackend() {
    let listed = [connector("a"), connector("b")];
    const set = (id: string, change: Partial<IntegrationRecord>) => {
      listed = listed.map((record) => (record.instance_id === id ? { ...record, ...change } : record));
      return listed.find((record) => record.instance_id === id);
    };
    const list = holdableRoute(() => ({ integrations: listed }));
    const backend = fakeBackend({
      "GET /integrations": list.route,
      "GET /integrations/providers": PROVIDERS,
      "POST /integrations/a/pause": () => set("a", { paused: true }),
      "PATCH /integrations/a": (body) => set("a", { display_name: (body as { display_name: string }).display_name }),
      "POST /integrations": () => (listed = [...listed, connector("c")]).at(-1),
      "DELETE /integrations/a": () => ((listed = listed.filter((record) => record.instance_id !== "a")), { ok: true }),
      "POST /sync/a": { ok: true },
      "GET /integrations/a": () => set("a", { display_name: "Synced", health: synced("a", 200).health }),
    });
    return {
      backend,
      holdNextList: list.holdNext,
      setName(id: string, name: string) {
        set(id, { display_name: name });
      },
    };
  }

  const update = { display_name: "Work chat", sync_interval_min: 10, capabilities: ["messages"], config: {} };
  const readAgain = "the read that left before it is read again";
  it.each([
    { name: "pausing", act: (store: Store) => store.pause("a"), shown: ["a:Chat a:paused", "b:Chat b"], outcome: readAgain, reads: 3 },
    { name: "saving settings", act: (store: Store) => store.update("a", update), shown: ["a:Work chat", "b:Chat b"], outcome: readAgain, reads: 3 },
    { name: "adding", act: (store: Store) => store.add({ provider: "slack", display_name: "Chat c", capabilities: [] }), shown: ["a:Chat a", "b:Chat b", "c:Chat c"], outcome: readAgain, reads: 3 },
    { name: "removing", act: (store: Store) => store.remove("a"), shown: ["b:Chat b"], outcome: readAgain, reads: 3 },
    { name: "a sync's fresh record", act: (store: Store) => store.syncNow("a"), shown: ["a:Synced", "b:Chat b"], outcome: "the read is shown, keeping the card polled after it left", reads: 2 },
  ])("$name: $outcome", async ({ act, shown, reads }) => {
    vi.useFakeTimers();
    const { backend, holdNextList } = connectorBackend();
    const { IntegrationsStore } = await freshIntegrations();
    await IntegrationsStore.load();
    const held = holdNextList();
    const loading = IntegrationsStore.load();
    const acting = act(IntegrationsStore);
    await vi.advanceTimersByTimeAsync(1500);
    await acting;
    held.release();
    await loading;
    expect([summary(IntegrationsStore.integrations), IntegrationsStore.loading]).toEqual([shown, false]);
    expect(backend.requests.filter((request) => request === "GET /integrations")).toHaveLength(reads);
  });

  it("a read that left after the change shows what the backend says", async () => {
    const { backend, setName } = connectorBackend();
    const { IntegrationsStore } = await freshIntegrations();
    await IntegrationsStore.load();
    await IntegrationsStore.pause("a");
    setName("a", "Renamed elsewhere");
    await IntegrationsStore.load();
    expect(summary(IntegrationsStore.integrations)).toEqual(["a:Renamed elsewhere:paused", "b:Chat b"]);
    expect(backend.requests.filter((request) => request === "GET /integrations")).toHaveLength(2);
  });
});

describe("sync now", () => {
  it("reads the connector every 1.5 s until it reports a newer sync", async () => {
    vi.useFakeTimers();
    let reads = 0;
    const { backend, IntegrationsStore } = await loadedStore({
      "POST /sync/a": { ok: true },
      "GET /integrations/a": () => synced("a", ++reads >= 2 ? 200 : 100),
    });
    const run = IntegrationsStore.syncNow("a");
    await vi.advanceTimersByTimeAsync(3000);
    expect(await run).toBe(true);
    expect(backend.requests).toEqual(["POST /sync/a", "GET /integrations/a", "GET /integrations/a"]);
    expect([IntegrationsStore.find("a")?.health.capabilities?.messages?.last_sync_at, IntegrationsStore.isBusy("a")]).toEqual([200, false]);
  });

  it("gives up after 45 s without a message", async () => {
    vi.useFakeTimers();
    const { backend, IntegrationsStore } = await loadedStore({ "POST /sync/a": { ok: true }, "GET /integrations/a": synced("a", 100) });
    const run = IntegrationsStore.syncNow("a");
    await vi.advanceTimersByTimeAsync(44_999);
    expect(IntegrationsStore.isBusy("a")).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(await run).toBe(true);
    expect([backend.requests.length, IntegrationsStore.error, IntegrationsStore.isBusy("a")]).toEqual([1 + 30, null, false]);
  });

  it("does not bring back a connector removed while its poll was out", async () => {
    vi.useFakeTimers();
    const late = deferred();
    const { IntegrationsStore } = await loadedStore({ "POST /sync/a": { ok: true }, "GET /integrations/a": () => late.promise, "DELETE /integrations/a": { ok: true } });
    const run = IntegrationsStore.syncNow("a");
    await vi.advanceTimersByTimeAsync(1500);
    await IntegrationsStore.remove("a");
    late.release(synced("a", 500));
    await run;
    expect(IntegrationsStore.integrations.map((record) => record.instance_id)).toEqual(["b"]);
  });

  it("shows why a sync could not start", async () => {
    const { IntegrationsStore } = await loadedStore({ "POST /sync/a": new HttpError(409, "needs access") });
    await IntegrationsStore.syncNow("a");
    expect([IntegrationsStore.error, IntegrationsStore.isBusy("a")]).toEqual(["409 needs access", false]);
  });
});

describe("granting access", () => {
  it.each([
    {
      name: "a browser sign-in that completes",
      reply: { authorize_url: "https://login.example.com/authorize?state=s", needs_user_action: true },
      grantedAfterReads: 3,
      waitMs: 4500,
      opened: ["https://login.example.com/authorize?state=s"],
      reads: 3,
      error: null,
    },
    {
      name: "a browser sign-in that never completes",
      reply: { authorize_url: "https://login.example.com/authorize", needs_user_action: true },
      grantedAfterReads: Infinity,
      waitMs: 300_000,
      opened: ["https://login.example.com/authorize"],
      reads: 200,
      error: "timed out waiting for the browser sign-in",
    },
    { name: "a prompt without a page that stays pending", reply: { needs_user_action: true }, grantedAfterReads: Infinity, waitMs: 30_000, opened: [], reads: 20, error: null },
    { name: "access given at once", reply: { needs_user_action: false }, grantedAfterReads: 1, waitMs: 0, opened: [], reads: 1, error: null },
  ])("$name", async ({ reply, grantedAfterReads, waitMs, opened, reads, error }) => {
    vi.useFakeTimers();
    let count = 0;
    const urls: unknown[] = [];
    const { backend, IntegrationsStore } = await loadedStore(
      {
        "POST /integrations/a/auth": reply,
        "GET /integrations/a": () => (++count >= grantedAfterReads ? connector("a") : needsAuth("a")),
      },
      [needsAuth("a")],
      { "opener.open_url": (args: Record<string, unknown>) => void urls.push(args.url) },
    );
    // The opener's page interface loads on first use; have it ready before time is faked forward.
    await import("../lib/plugins/opener");
    const run = IntegrationsStore.authenticate("a");
    await vi.advanceTimersByTimeAsync(waitMs);
    await run;
    expect(urls).toEqual(opened);
    expect(backend.requests.filter((request) => request === "GET /integrations/a")).toHaveLength(reads);
    expect([IntegrationsStore.error, IntegrationsStore.isBusy("a")]).toEqual([error, false]);
  });
});

describe("Microsoft account setup", () => {
  it("reads the saved registration, with common as the default tenant", async () => {
    const { IntegrationsStore } = await loadedStore({ "GET /config/provider-auth": { provider_auth: { msgraph: { client_id: "abc", tenant: "" } } } });
    await IntegrationsStore.loadProviderAuth();
    expect([IntegrationsStore.msgraphClientId, IntegrationsStore.msgraphTenant]).toEqual(["abc", "common"]);
  });

  it.each([
    { tenant: "  ", sent: "common" },
    { tenant: " contoso.onmicrosoft.com ", sent: "contoso.onmicrosoft.com" },
  ])("saves tenant $tenant as $sent", async ({ tenant, sent }) => {
    const { backend, IntegrationsStore } = await loadedStore({ "GET /config/provider-auth": { provider_auth: {} }, "PUT /config/provider-auth": { provider_auth: {} } });
    IntegrationsStore.msgraphClientId = " 0000-1111 ";
    IntegrationsStore.msgraphTenant = tenant;
    await IntegrationsStore.saveProviderAuth();
    expect(backend.bodies("PUT /config/provider-auth")).toEqual([{ provider: "msgraph", client_id: "0000-1111", tenant: sent }]);
    expect(IntegrationsStore.providerAuthSaved).toBe(true);
  });

  type Store = Awaited<ReturnType<typeof freshIntegrations>>["IntegrationsStore"];
  type Read = { holdNext(): { release(): void } };
  /** Typed into the client id box; the tenant is left as the page shows it. */
  const type = (store: Store) => void (store.msgraphClientId = "0000-1111");

  // What the user types in the setup stays through every read until a save stores it.
  it.each([
    {
      name: "typed while the page's first read is on its way: kept, and the tenant follows the read",
      steps: async (store: Store, read: Read) => {
        const held = read.holdNext();
        const loading = store.loadProviderAuth();
        type(store);
        held.release();
        await loading;
      },
      shown: ["0000-1111", "contoso"],
      stored: ["abc", "contoso"],
    },
    {
      name: "typed and not saved: kept when the page opens again",
      steps: async (store: Store) => {
        await store.loadProviderAuth();
        type(store);
        await store.loadProviderAuth();
      },
      shown: ["0000-1111", "contoso"],
      stored: ["abc", "contoso"],
    },
    {
      name: "saved while the page's first read is on its way: the save waits for a read, and keeps the tenant stored",
      steps: async (store: Store, read: Read) => {
        const held = read.holdNext();
        const loading = store.loadProviderAuth();
        type(store);
        const saving = store.saveProviderAuth();
        held.release();
        await Promise.all([loading, saving]);
      },
      shown: ["0000-1111", "contoso"],
      stored: ["0000-1111", "contoso"],
    },
    {
      name: "saved, then changed on the backend's side: the next read shows it",
      steps: async (store: Store, _read: Read, held: { client_id: string }) => {
        await store.loadProviderAuth();
        type(store);
        await store.saveProviderAuth();
        held.client_id = "ffff-2222";
        await store.loadProviderAuth();
      },
      shown: ["ffff-2222", "contoso"],
      stored: ["ffff-2222", "contoso"],
    },
  ])("$name", async ({ steps, shown, stored }) => {
    const held = { client_id: "abc", tenant: "contoso" };
    const read = holdableRoute(() => ({ provider_auth: { msgraph: { ...held } } }));
    const { IntegrationsStore } = await loadedStore({
      "GET /config/provider-auth": read.route,
      "PUT /config/provider-auth": (body) => void Object.assign(held, { client_id: (body as typeof held).client_id, tenant: (body as typeof held).tenant }),
    });
    await steps(IntegrationsStore, read, held);
    expect([IntegrationsStore.msgraphClientId, IntegrationsStore.msgraphTenant]).toEqual(shown);
    expect([held.client_id, held.tenant]).toEqual(stored);
  });
});

describe("settings form", () => {
  const outlook = connector("m", {
    provider: "local_outlook",
    capabilities: ["email", "calendar"],
    config: { calendar_back_days: 0, mail_limit: 0, accounts: ["a@x"], signature_marker: "--" },
  });

  it("fills from the connector, showing a stored 0 days as 0", async () => {
    const { IntegrationSettingsForm } = await loadedStore({ "GET /integrations/m/sources": { accounts: ["a@x", "b@x"] } }, [outlook]);
    const form = new IntegrationSettingsForm("m");
    form.show();
    expect([form.name, form.interval, form.daysBack, form.daysForward, form.mailLimit, form.mailApp, form.accounts, form.sourcesLoading]).toEqual([
      "Chat m",
      "10",
      "0",
      "30",
      "100",
      "Mail",
      ["a@x"],
      true,
    ]);
    await vi.waitFor(() => expect(form.sources.accounts).toEqual(["a@x", "b@x"]));
    expect(form.sourcesLoading).toBe(false);
  });

  it.each([
    { name: "closes after a good save", reply: outlook, open: false },
    { name: "keeps the edits open after a refused save", reply: new HttpError(400, "bad interval"), open: true },
  ])("$name", async ({ reply, open }) => {
    const { backend, IntegrationsStore, IntegrationSettingsForm } = await loadedStore({ "PATCH /integrations/m": reply, "GET /integrations/m/sources": {} }, [outlook]);
    const form = new IntegrationSettingsForm("m");
    form.show();
    form.name = "Home mail";
    await form.save();
    expect(backend.bodies("PATCH /integrations/m")).toHaveLength(1);
    expect([form.open, form.name, IntegrationsStore.isBusy("m")]).toEqual([open, "Home mail", false]);
  });
});

describe("update body", () => {
  const values = (overrides: Partial<SettingsValues> = {}): SettingsValues => ({
    name: " Home ",
    interval: "15",
    capabilities: ["email"],
    excludeSenders: "",
    mailApp: "Mail",
    mailLimit: "50",
    daysBack: "7",
    daysForward: "30",
    accounts: [],
    calendars: [],
    ...overrides,
  });
  const outlook = connector("m", { provider: "local_outlook", config: { signature_marker: "--", accounts: ["old"], exclude_senders: ["x"] } });

  it.each([
    { name: "days back 0 is sent as 0", form: { daysBack: "0" }, pick: (b: Record<string, unknown>) => b.calendar_back_days, value: 0 },
    { name: "empty days back is sent as 7", form: { daysBack: "" }, pick: (b: Record<string, unknown>) => b.calendar_back_days, value: 7 },
    { name: "days forward that is no number is sent as 30", form: { daysForward: "soon" }, pick: (b: Record<string, unknown>) => b.calendar_forward_days, value: 30 },
    { name: "a mail limit of 0 is sent as 100", form: { mailLimit: "0" }, pick: (b: Record<string, unknown>) => b.mail_limit, value: 100 },
    { name: "unknown keys are carried along", form: {}, pick: (b: Record<string, unknown>) => b.signature_marker, value: "--" },
    { name: "no selected accounts drops the key", form: {}, pick: (b: Record<string, unknown>) => "accounts" in b, value: false },
    { name: "selected calendars are sent", form: { calendars: ["Work"] }, pick: (b: Record<string, unknown>) => b.calendars, value: ["Work"] },
    { name: "sender lines are trimmed", form: { excludeSenders: " noreply@ \n\n notifications@\r\n" }, pick: (b: Record<string, unknown>) => b.exclude_senders, value: ["noreply@", "notifications@"] },
    { name: "no senders drops the key", form: { excludeSenders: " \n " }, pick: (b: Record<string, unknown>) => "exclude_senders" in b, value: false },
  ])("$name", ({ form, pick, value }) => {
    expect(pick(buildUpdate(outlook, values(form)).config)).toEqual(value);
  });

  it.each([
    { interval: "0", sent: 10 },
    { interval: "", sent: 10 },
    { interval: "5", sent: 5 },
  ])("interval $interval is sent as $sent", ({ interval, sent }) => {
    expect(buildUpdate(outlook, values({ interval })).sync_interval_min).toBe(sent);
  });

  it("names the connector after its provider when the name is blank, and leaves other providers' config alone", () => {
    const chat = connector("c", { config: { team: "T1" } });
    expect(buildUpdate(chat, values({ name: "  ", mailApp: "Microsoft Outlook" }))).toEqual({
      display_name: "slack",
      sync_interval_min: 15,
      capabilities: ["email"],
      config: { team: "T1" },
    });
    expect(buildUpdate(outlook, values()).display_name).toBe("Home");
  });
});

describe("card texts", () => {
  const now = 1_000_000 * 1000;
  it.each([
    { name: "no stamps", capabilities: {}, text: "never" },
    { name: "only a 0 stamp", capabilities: { email: { last_sync_at: 0 } }, text: "never" },
    { name: "30 s", capabilities: { email: { last_sync_at: 1_000_000 - 30 } }, text: "just now" },
    { name: "90 s", capabilities: { email: { last_sync_at: 1_000_000 - 90 }, calendar: { last_sync_at: 5 } }, text: "1m ago" },
    { name: "3 h", capabilities: { email: { last_sync_at: 1_000_000 - 3 * 3600 - 59 } }, text: "3h ago" },
    { name: "26 h", capabilities: { email: { last_sync_at: 1_000_000 - 26 * 3600 } }, text: "1d ago" },
  ])("last sync with $name", ({ capabilities, text }) => {
    expect(lastSyncText(connector("x", { health: { status: "ok", capabilities } }), now)).toBe(text);
  });

  it.each([
    { record: connector("x", { paused: true, health: { status: "needs_auth" } }), label: "Paused", tone: "secondary" },
    { record: connector("x", { health: { status: "needs_auth" } }), label: "Needs access", tone: "outline" },
    { record: connector("x", { health: { status: "error" } }), label: "Error", tone: "destructive" },
    { record: connector("x"), label: "Connected", tone: "success" },
    { record: connector("x", { health: { status: "syncing" } }), label: "syncing", tone: "secondary" },
  ])("status $label", ({ record, label, tone }) => {
    const status = connectorStatus(record);
    expect([statusLabel(status), statusTone(status)]).toEqual([label, tone]);
  });

  it("groups calendars by account in order of first appearance", () => {
    expect(
      calendarGroups([
        { name: "Work", account: "w@x" },
        { name: "Holidays", account: "" },
        { name: "Offsites", account: "w@x" },
      ]),
    ).toEqual([
      { account: "w@x", names: ["Work", "Offsites"] },
      { account: "Other", names: ["Holidays"] },
    ]);
  });
});

describe("a card's poll and a slow list read", () => {
  type Store = Awaited<ReturnType<typeof freshIntegrations>>["IntegrationsStore"];
  const waits = [
    { wait: "a 30 s sync", before: connector("a"), after: synced("a", 200), act: (store: Store) => store.syncNow("a"), changesAtMs: 30_000 },
    { wait: "a browser sign-in of 60 s", before: needsAuth("a"), after: connector("a"), act: (store: Store) => store.authenticate("a"), changesAtMs: 60_000 },
  ];
  const loads = [
    { load: "a list read from the start", loadAtMs: (changesAtMs: number) => changesAtMs * 0, reads: 1 },
    { load: "a list read out when the card changes", loadAtMs: (changesAtMs: number) => changesAtMs - 1000, reads: 1 },
  ];

  // The list answers 2 s after it is asked, longer than the 1.5 s between polls. The polled
  // card changes once, when the backend's sync or sign-in ends `changesAtMs` after the start:
  // a poll is no change on the list, so the list is read once and the card ends on the backend's record.
  it.each(waits.flatMap((wait) => loads.map((load) => ({ ...wait, ...load }))))("$wait, $load: $reads list read(s)", async ({ before, after, act, changesAtMs, loadAtMs, reads }) => {
    vi.useFakeTimers();
    let started = Infinity;
    const current = () => (Date.now() - started >= changesAtMs ? after : before);
    const backend = fakeBackend(
      {
        "GET /integrations": () => new Promise((resolve) => setTimeout(() => resolve({ integrations: [current(), connector("b")] }), 2000)),
        "GET /integrations/providers": PROVIDERS,
        "GET /integrations/a": () => current(),
        "POST /sync/a": { ok: true },
        "POST /integrations/a/auth": { authorize_url: "https://login.example.com/authorize", needs_user_action: true },
      },
      { "opener.open_url": () => null },
    );
    const { IntegrationsStore } = await freshIntegrations();
    await import("../lib/plugins/opener");
    const first = IntegrationsStore.load();
    await vi.advanceTimersByTimeAsync(2000);
    await first;
    backend.requests.length = 0;
    started = Date.now();
    const running = act(IntegrationsStore);
    await vi.advanceTimersByTimeAsync(loadAtMs(changesAtMs));
    const loading = IntegrationsStore.load();
    await vi.advanceTimersByTimeAsync(changesAtMs - loadAtMs(changesAtMs) + 10_000);
    await Promise.all([running, loading]);
    expect(IntegrationsStore.integrations).toEqual([after, connector("b")]);
    expect(["GET /integrations", "GET /integrations/providers"].map((read) => backend.requests.filter((request) => request === read).length)).toEqual([reads, reads]);
  });

  const LIST_READ_MS = 1600;

  // The backend's card "a" changes at every poll (the items it has synced so far) and never
  // reports a newer sync or a granted access, so the wait polls to its deadline; the list
  // answers 1.6 s after it is asked, with the records as they stood when it arrived.
  function changingCardBackend(start: IntegrationRecord) {
    let listed = [start, connector("b")];
    let polls = 0;
    const set = (id: string, change: (record: IntegrationRecord) => Partial<IntegrationRecord>) => {
      listed = listed.map((record) => (record.instance_id === id ? { ...record, ...change(record) } : record));
      return listed.find((record) => record.instance_id === id);
    };
    const backend = fakeBackend(
      {
        "GET /integrations": () => {
          const reply = { integrations: listed };
          return new Promise((resolve) => setTimeout(() => resolve(reply), LIST_READ_MS));
        },
        "GET /integrations/providers": PROVIDERS,
        "GET /integrations/a": () => set("a", (record) => ({ health: { ...record.health, detail: `${++polls} items synced` } })),
        "POST /sync/a": { ok: true },
        "POST /integrations/a/auth": { authorize_url: "https://login.example.com/authorize", needs_user_action: true },
        "POST /integrations/a/pause": () => set("a", () => ({ paused: true })),
        "POST /integrations/b/pause": () => set("b", () => ({ paused: true })),
        "PATCH /integrations/b": (body) => set("b", () => ({ display_name: (body as { display_name: string }).display_name })),
        "POST /integrations": () => (listed = [...listed, connector("c")]).at(-1),
        "DELETE /integrations/b": () => ((listed = listed.filter((record) => record.instance_id !== "b")), { ok: true }),
      },
      { "opener.open_url": () => null },
    );
    return { backend, listed: () => listed };
  }

  /** Run `wait` on card "a", start a list read `loadAtMs` into it, then `change` 500 ms later. */
  async function loadWhileCardPolls(options: { start: IntegrationRecord; wait: (store: Store) => Promise<boolean>; waitMs: number; loadAtMs: number; change?: (store: Store) => Promise<unknown> }) {
    vi.useFakeTimers();
    const { backend, listed } = changingCardBackend(options.start);
    const { IntegrationsStore } = await freshIntegrations();
    await import("../lib/plugins/opener");
    const first = IntegrationsStore.load();
    await vi.advanceTimersByTimeAsync(LIST_READ_MS);
    await first;
    backend.requests.length = 0;
    const waiting = options.wait(IntegrationsStore);
    await vi.advanceTimersByTimeAsync(options.loadAtMs);
    const loadStart = Date.now();
    let loadingMs = Infinity;
    const loading = IntegrationsStore.load().then(() => (loadingMs = Date.now() - loadStart));
    let changing: Promise<unknown> = Promise.resolve();
    if (options.change) {
      await vi.advanceTimersByTimeAsync(500);
      changing = options.change(IntegrationsStore);
    }
    await vi.advanceTimersByTimeAsync(options.waitMs + 10_000);
    await Promise.all([waiting, loading, changing]);
    return {
      reads: backend.requests.filter((request) => request === "GET /integrations").length,
      loadingMs,
      shown: IntegrationsStore.integrations,
      backendList: listed(),
    };
  }

  const pollingWaits = [
    { wait: "a sync polling for 45 s", start: connector("a"), act: (store: Store) => store.syncNow("a"), waitMs: 45_000 },
    { wait: "a browser sign-in polling for 5 min", start: needsAuth("a"), act: (store: Store) => store.authenticate("a"), waitMs: 300_000 },
  ];

  it.each(
    pollingWaits.flatMap((wait) => [
      { ...wait, load: "from its start", loadAtMs: 0 },
      { ...wait, load: "1 s before its last poll", loadAtMs: wait.waitMs - 1000 },
    ]),
  )("$wait with a card changed at every poll, list read $load: read once, the card ends on the backend's record", async ({ start, act, waitMs, loadAtMs }) => {
    const run = await loadWhileCardPolls({ start, wait: act, waitMs, loadAtMs });
    expect([run.reads, run.loadingMs]).toEqual([1, LIST_READ_MS]);
    expect(run.shown).toEqual(run.backendList);
  });

  it.each([
    { change: "pausing the syncing card", act: (store: Store) => store.pause("a") },
    { change: "pausing another card", act: (store: Store) => store.pause("b") },
    { change: "renaming another card", act: (store: Store) => store.update("b", { display_name: "Team chat", sync_interval_min: 10, capabilities: ["messages"], config: {} }) },
    { change: "adding a card", act: (store: Store) => store.add({ provider: "slack", display_name: "Chat c", capabilities: ["messages"] }) },
    { change: "removing another card", act: (store: Store) => store.remove("b") },
  ])("$change while a sync polls and the list read is on its way: the list is read again and ends on the backend's", async ({ act }) => {
    const run = await loadWhileCardPolls({ start: connector("a"), wait: (store) => store.syncNow("a"), waitMs: 45_000, loadAtMs: 0, change: act });
    expect([run.reads, run.loadingMs]).toEqual([2, 2 * LIST_READ_MS]);
    expect(run.shown).toEqual(run.backendList);
  });

  // The wait's last poll is held on its way, answered with the backend's record as it stood
  // when the poll arrived; meanwhile the backend's record changes again and a newer reply
  // reaches the card. The held poll then answers: it is older, and the card keeps the newer one.
  it.each([
    {
      newer: "a list read that left after the poll",
      meanwhile: async (store: Store, held: { a: IntegrationRecord }) => {
        held.a = synced("a", 300);
        await store.load();
      },
    },
    {
      newer: "the reply of a pause",
      meanwhile: async (store: Store) => {
        await store.pause("a");
      },
    },
  ])("a poll that answers after $newer does not take the card back", async ({ meanwhile }) => {
    vi.useFakeTimers();
    const held = { a: connector("a") };
    const poll = holdableRoute(() => held.a);
    const { backend, IntegrationsStore } = await loadedStore(
      {
        "GET /integrations": () => ({ integrations: [held.a, connector("b")] }),
        "GET /integrations/a": poll.route,
        "POST /sync/a": () => ((held.a = synced("a", 200)), { ok: true }),
        "POST /integrations/a/pause": () => (held.a = { ...held.a, paused: true }),
      },
    );
    const polled = poll.holdNext();
    const syncing = IntegrationsStore.syncNow("a");
    await vi.advanceTimersByTimeAsync(1500);
    expect(backend.requests).toContain("GET /integrations/a");
    await meanwhile(IntegrationsStore, held);
    polled.release();
    expect(await syncing).toBe(true);
    expect(IntegrationsStore.integrations).toEqual([held.a, connector("b")]);
  });
});

describe("Microsoft account setup: a save is built on a read of it", () => {
  const stored = () => ({ client_id: "", tenant: "contoso.onmicrosoft.com" });
  const READ_FAILED = "502 backend busy";
  const NOT_SAVED = `Microsoft account setup not saved: couldn't read it from the backend (${READ_FAILED})`;

  // The page's first read of the setup fails or is slow; the user types a client id and
  // saves. The tenant box still shows "common", which the backend does not hold.
  it.each([
    {
      name: "first read failed, the read before the save answers: saved with the stored tenant",
      reads: ["fails", "answers"],
      sent: [{ provider: "msgraph", client_id: "0000-1111", tenant: "contoso.onmicrosoft.com" }],
      shown: ["0000-1111", "contoso.onmicrosoft.com", null, true],
    },
    {
      name: "first read failed, and so does the read before the save: nothing written, and the save says so",
      reads: ["fails", "fails"],
      sent: [],
      shown: ["0000-1111", "common", NOT_SAVED, false],
    },
    {
      name: "first read still on its way: the save waits for a read, then keeps the stored tenant",
      reads: ["slow", "answers"],
      sent: [{ provider: "msgraph", client_id: "0000-1111", tenant: "contoso.onmicrosoft.com" }],
      shown: ["0000-1111", "contoso.onmicrosoft.com", null, true],
    },
  ])("$name", async ({ reads, sent, shown }) => {
    const held = stored();
    const slow = deferred();
    let count = 0;
    const { backend, IntegrationsStore } = await loadedStore({
      "GET /config/provider-auth": () => {
        const reply = { provider_auth: { msgraph: { ...held } } };
        const how = reads[count++] ?? "answers";
        if (how === "fails") return new HttpError(502, "backend busy");
        return how === "slow" ? slow.promise.then(() => reply) : reply;
      },
      "PUT /config/provider-auth": (body) => void Object.assign(held, { client_id: (body as typeof held).client_id, tenant: (body as typeof held).tenant }),
    });
    const loading = IntegrationsStore.loadProviderAuth();
    await settle();
    const banner = IntegrationsStore.error;
    IntegrationsStore.msgraphClientId = "0000-1111";
    const saving = IntegrationsStore.saveProviderAuth();
    // A save that has not stored anything yet leaves the read's error where it is.
    expect(IntegrationsStore.error).toBe(banner);
    slow.release(null);
    await Promise.all([loading, saving]);
    expect(backend.bodies("PUT /config/provider-auth")).toEqual(sent);
    expect([IntegrationsStore.msgraphClientId, IntegrationsStore.msgraphTenant, IntegrationsStore.error, IntegrationsStore.providerAuthSaved]).toEqual(shown);
    expect(held).toEqual(sent.length > 0 ? { client_id: "0000-1111", tenant: "contoso.onmicrosoft.com" } : stored());
  });

  it("reads first when the page's newest read failed after a good one, and keeps a tenant stored since", async () => {
    const held = { client_id: "", tenant: "common" };
    let failNext = false;
    const { backend, IntegrationsStore } = await loadedStore({
      "GET /config/provider-auth": () => (failNext ? ((failNext = false), new HttpError(502, "backend busy")) : { provider_auth: { msgraph: { ...held } } }),
      "PUT /config/provider-auth": (body) => void Object.assign(held, { client_id: (body as typeof held).client_id, tenant: (body as typeof held).tenant }),
    });
    await IntegrationsStore.loadProviderAuth();
    held.tenant = "contoso.onmicrosoft.com";
    failNext = true;
    await IntegrationsStore.loadProviderAuth();
    IntegrationsStore.msgraphClientId = "0000-1111";
    await IntegrationsStore.saveProviderAuth();
    expect(backend.bodies("PUT /config/provider-auth")).toEqual([{ provider: "msgraph", client_id: "0000-1111", tenant: "contoso.onmicrosoft.com" }]);
    expect([IntegrationsStore.msgraphTenant, IntegrationsStore.error, IntegrationsStore.providerAuthSaved]).toEqual(["contoso.onmicrosoft.com", null, true]);
  });

  it("shows Saved only while the boxes hold what was stored", async () => {
    const { IntegrationsStore } = await loadedStore({ "GET /config/provider-auth": { provider_auth: { msgraph: stored() } }, "PUT /config/provider-auth": null });
    await IntegrationsStore.loadProviderAuth();
    IntegrationsStore.msgraphClientId = "0000-1111";
    await IntegrationsStore.saveProviderAuth();
    expect(IntegrationsStore.providerAuthSaved).toBe(true);
    IntegrationsStore.msgraphTenant = "fabrikam.onmicrosoft.com";
    expect(IntegrationsStore.providerAuthSaved).toBe(false);
  });
});

describe("Microsoft account setup: a failed save may have been applied", () => {
  const cases: { name: string; typed: string[]; outcomes: WriteOutcome[]; stored: string; error: string | null; saved: boolean }[] = [
    { name: "a save applied, then failed", typed: ["0000-1111"], outcomes: ["applied, then failed"], stored: "0000-1111", error: "500 write 1 refused", saved: false },
    { name: "a save refused", typed: ["0000-1111"], outcomes: [false], stored: "abc", error: "500 write 1 refused", saved: false },
    {
      name: "a save applied, then failed, and one typed back to the stored id meanwhile",
      typed: ["0000-1111", "abc"],
      outcomes: ["applied, then failed", true],
      stored: "abc",
      error: "500 write 1 refused",
      saved: true,
    },
    {
      name: "a save refused, and one typed back to the stored id meanwhile",
      typed: ["0000-1111", "abc"],
      outcomes: [false, true],
      stored: "abc",
      error: "500 write 1 refused",
      saved: true,
    },
    {
      name: "a save stored, then a newer one applied, then failed",
      typed: ["0000-1111", "2222-3333"],
      outcomes: [true, "applied, then failed"],
      stored: "2222-3333",
      error: "500 write 2 refused",
      saved: false,
    },
    { name: "two saves refused", typed: ["0000-1111", "2222-3333"], outcomes: [false, false], stored: "abc", error: "500 write 2 refused", saved: false },
  ];

  // Every save is sent, the newest last; once the saves have answered after any failed,
  // the setup is read again, and what the user typed stays on the page. A failure's error
  // stays until a save asked for after it is stored.
  it.each(cases.flatMap((entry) => HANDLINGS.map((handling) => ({ ...entry, handling }))))("$name, $handling", async ({ typed, outcomes, stored, error, saved, handling }) => {
    const held = { client_id: "abc", tenant: "contoso" };
    const writes = heldWrites(outcomes, (body) => void (held.client_id = (body as typeof held).client_id));
    const { backend, IntegrationsStore } = await loadedStore({
      "GET /config/provider-auth": () => ({ provider_auth: { msgraph: { ...held } } }),
      "PUT /config/provider-auth": writes.route,
    });
    await IntegrationsStore.loadProviderAuth();
    backend.requests.length = 0;
    const saves: Promise<void>[] = [];
    for (const text of typed) {
      await settle();
      IntegrationsStore.msgraphClientId = text;
      saves.push(IntegrationsStore.saveProviderAuth());
    }
    await writes.handleUntil(Promise.all(saves), handling);
    await settle();
    expect(backend.bodies("PUT /config/provider-auth").map((body) => (body as typeof held).client_id)).toEqual(typed);
    expect(held.client_id).toBe(stored);
    expect(backend.requests.filter((request) => request === "GET /config/provider-auth")).toHaveLength(1);
    expect([IntegrationsStore.msgraphClientId, IntegrationsStore.msgraphTenant, IntegrationsStore.error, IntegrationsStore.providerAuthSaved]).toEqual([typed.at(-1), "contoso", error, saved]);
  });

  it("clears a failed save's error once a save asked for after it is stored", async () => {
    const writes = heldWrites(["applied, then failed", true], () => {});
    const { IntegrationsStore } = await loadedStore({ "GET /config/provider-auth": { provider_auth: {} }, "PUT /config/provider-auth": writes.route });
    await IntegrationsStore.loadProviderAuth();
    IntegrationsStore.msgraphClientId = "0000-1111";
    await writes.handleUntil(IntegrationsStore.saveProviderAuth(), "in send order");
    expect([IntegrationsStore.error, IntegrationsStore.providerAuthSaved]).toEqual(["500 write 1 refused", false]);
    await writes.handleUntil(IntegrationsStore.saveProviderAuth(), "in send order");
    expect([IntegrationsStore.error, IntegrationsStore.providerAuthSaved]).toEqual([null, true]);
  });
});

describe("a card's write that failed may have been applied", () => {
  type Store = Awaited<ReturnType<typeof freshIntegrations>>["IntegrationsStore"];
  type Modules = Awaited<ReturnType<typeof freshIntegrations>>;
  const writes = [
    { write: "pause", start: connector("a"), route: "POST /integrations/a/pause", apply: (record: IntegrationRecord) => ({ ...record, paused: true }), act: (store: Store) => store.pause("a") },
    {
      write: "resume",
      start: connector("a", { paused: true }),
      route: "POST /integrations/a/resume",
      apply: (record: IntegrationRecord) => ({ ...record, paused: false }),
      act: (store: Store) => store.resume("a"),
    },
    {
      write: "the settings form's save",
      start: connector("a"),
      route: "PATCH /integrations/a",
      apply: (record: IntegrationRecord, body: unknown) => ({ ...record, ...(body as Partial<IntegrationRecord>) }),
      act: (_store: Store, modules: Modules) => {
        const form = new modules.IntegrationSettingsForm("a");
        form.show();
        form.name = "Work chat";
        return form.save();
      },
    },
    { write: "sync now", start: connector("a"), route: "POST /sync/a", apply: (record: IntegrationRecord) => ({ ...record, health: synced("a", 200).health }), act: (store: Store) => store.syncNow("a") },
    { write: "grant access", start: needsAuth("a"), route: "POST /integrations/a/auth", apply: (record: IntegrationRecord) => ({ ...record, health: connector("a").health }), act: (store: Store) => store.authenticate("a") },
    { write: "remove", start: connector("a"), route: "DELETE /integrations/a", apply: () => undefined, act: (store: Store) => store.remove("a") },
  ];
  const outcomes: WriteOutcome[] = ["applied, then failed", false];

  it.each(writes.flatMap((write) => outcomes.map((outcome) => ({ ...write, outcome }))))("$write, $outcome: the card ends on the backend's record and the error stays", async ({ start, route, apply, act, outcome }) => {
    const held: { a: IntegrationRecord | undefined } = { a: start };
    const write = heldWrites([outcome], (body) => void (held.a = apply(held.a!, body)));
    const { backend, IntegrationsStore, ...modules } = await loadedStore(
      {
        [route]: write.route,
        "GET /integrations/a": () => held.a ?? new HttpError(404, '{"detail":"Not Found"}'),
        "GET /integrations/a/sources": {},
      },
      [start, connector("b")],
    );
    await write.handleUntil(act(IntegrationsStore, { IntegrationsStore, ...modules } as Modules), "in send order");
    await settle();
    expect(IntegrationsStore.integrations).toEqual([held.a, connector("b")].filter(Boolean));
    expect(backend.requests.filter((request) => request === "GET /integrations/a")).toHaveLength(1);
    expect(IntegrationsStore.error).toBe("500 write 1 refused");
  });
});

describe("a card whose connector is gone at the backend leaves the list", () => {
  type Store = Awaited<ReturnType<typeof freshIntegrations>>["IntegrationsStore"];
  const update = { display_name: "Work chat", sync_interval_min: 10, capabilities: ["messages"], config: {} };
  // Every route not given answers 404 {"detail":"Not Found"}, as the backend does for a removed connector.
  it.each<{ name: string; routes: Record<string, Route>; act: (store: Store) => Promise<boolean> }>([
    { name: "a sync's poll", routes: { "POST /sync/a": { ok: true } }, act: (store: Store) => store.syncNow("a") },
    { name: "sync now", routes: {}, act: (store: Store) => store.syncNow("a") },
    { name: "pause", routes: {}, act: (store: Store) => store.pause("a") },
    { name: "resume", routes: {}, act: (store: Store) => store.resume("a") },
    { name: "saving its settings", routes: {}, act: (store: Store) => store.update("a", update) },
    { name: "grant access", routes: {}, act: (store: Store) => store.authenticate("a") },
    { name: "a sign-in's poll", routes: { "POST /integrations/a/auth": { needs_user_action: true } }, act: (store: Store) => store.authenticate("a") },
    { name: "remove", routes: {}, act: (store: Store) => store.remove("a") },
  ])("$name answers 404: the card goes, with no error", async ({ routes, act }) => {
    vi.useFakeTimers();
    const { IntegrationsStore } = await loadedStore(routes);
    const acting = act(IntegrationsStore);
    await vi.advanceTimersByTimeAsync(1500);
    await acting;
    expect([IntegrationsStore.integrations.map((record) => record.instance_id), IntegrationsStore.error, IntegrationsStore.isBusy("a")]).toEqual([["b"], null, false]);
  });
});

describe("a failed list read", () => {
  const failed = new HttpError(502, "backend busy");
  it.each([
    { name: "the first one: no cards, and the list is not called empty", reads: [failed], ids: [], listFailed: true, error: "502 backend busy" },
    { name: "after a good one: the cards last read stay", reads: [{ integrations: [connector("a")] }, failed], ids: ["a"], listFailed: true, error: "502 backend busy" },
    { name: "then a good one: the backend's list", reads: [failed, { integrations: [] }], ids: [], listFailed: false, error: null },
  ])("$name", async ({ reads, ids, listFailed, error }) => {
    let count = 0;
    fakeBackend({ "GET /integrations": () => reads[count++], "GET /integrations/providers": PROVIDERS });
    const { IntegrationsStore } = await freshIntegrations();
    for (const _ of reads) await IntegrationsStore.load();
    expect([IntegrationsStore.integrations.map((record) => record.instance_id), IntegrationsStore.listFailed, IntegrationsStore.error]).toEqual([ids, listFailed, error]);
  });
});

describe("an add that failed may have been applied", () => {
  it.each([
    { outcome: "applied, then failed" as WriteOutcome, ids: ["a", "b", "c"] },
    { outcome: false as WriteOutcome, ids: ["a", "b"] },
  ])("$outcome: the list is read again and the error stays", async ({ outcome, ids }) => {
    let listed = [connector("a"), connector("b")];
    const write = heldWrites([outcome], () => void (listed = [...listed, connector("c")]));
    const { IntegrationsStore, AddIntegrationForm } = await loadedStore({ "GET /integrations": () => ({ integrations: listed }), "POST /integrations": write.route });
    const form = new AddIntegrationForm();
    form.show();
    await write.handleUntil(form.connect(), "in send order");
    await settle();
    expect([IntegrationsStore.integrations.map((record) => record.instance_id), IntegrationsStore.error, form.open]).toEqual([ids, "500 write 1 refused", true]);
  });
});

describe("a card's settings save is built on the card's current record", () => {
  // The form was filled when it opened; the backend's record has changed since (a list read
  // shows it). Fields the user left alone are sent as the backend now holds them.
  it.each([
    {
      name: "the name edited, the interval changed at the backend",
      edit: (form: SettingsValues) => void (form.name = "Home mail"),
      change: { sync_interval_min: 30 },
      sent: { display_name: "Home mail", sync_interval_min: 30, capabilities: ["messages"], config: {} },
    },
    {
      name: "the interval edited, the name changed at the backend",
      edit: (form: SettingsValues) => void (form.interval = "5"),
      change: { display_name: "Renamed elsewhere" },
      sent: { display_name: "Renamed elsewhere", sync_interval_min: 5, capabilities: ["messages"], config: {} },
    },
    {
      name: "the senders edited, the capabilities changed at the backend",
      edit: (form: SettingsValues) => void (form.excludeSenders = "noreply@"),
      change: { capabilities: ["messages", "issues"] },
      sent: { display_name: "Chat a", sync_interval_min: 10, capabilities: ["messages", "issues"], config: { exclude_senders: ["noreply@"] } },
    },
    {
      name: "the name edited to what the backend now holds anyway",
      edit: (form: SettingsValues) => void (form.name = "Renamed elsewhere"),
      change: { display_name: "Renamed elsewhere", sync_interval_min: 30 },
      sent: { display_name: "Renamed elsewhere", sync_interval_min: 30, capabilities: ["messages"], config: {} },
    },
  ])("$name", async ({ edit, change, sent }) => {
    let listed = [connector("a"), connector("b")];
    const { backend, IntegrationsStore, IntegrationSettingsForm } = await loadedStore({
      "GET /integrations": () => ({ integrations: listed }),
      "GET /integrations/a/sources": {},
      "PATCH /integrations/a": (body) => ({ ...listed[0]!, ...(body as object) }),
    });
    const form = new IntegrationSettingsForm("a");
    form.show();
    edit(form);
    listed = [{ ...listed[0]!, ...change }, listed[1]!];
    await IntegrationsStore.load();
    await form.save();
    expect(backend.bodies("PATCH /integrations/a")).toEqual([sent]);
  });

  // A save the backend took before its call failed; the card is read again and holds it. The
  // user changes the name back and saves again: that newest choice is sent, and stays in the
  // form, though it equals what the form was filled with.
  it("a name changed back after a save taken before its call failed is sent as changed back", async () => {
    let record = connector("a");
    let fail = true;
    const { backend, IntegrationSettingsForm } = await loadedStore({
      "GET /integrations/a": () => record,
      "GET /integrations/a/sources": {},
      "PATCH /integrations/a": (body) => {
        record = { ...record, ...(body as object) };
        return fail ? new HttpError(500, "reply lost") : record;
      },
    });
    const form = new IntegrationSettingsForm("a");
    form.show();
    form.name = "Work chat";
    await form.save();
    await settle();
    expect([record.display_name, form.open]).toEqual(["Work chat", true]);
    fail = false;
    form.name = "Chat a";
    await form.save();
    expect(backend.bodies("PATCH /integrations/a").map((body) => (body as { display_name: string }).display_name)).toEqual(["Work chat", "Chat a"]);
    expect(record.display_name).toBe("Chat a");
  });
});

// The page has one error line. A failed write's error stays through the reads that follow
// (the page shown again, say) until the user acts again; a failed read's stays until a read
// of the same succeeds, whatever a write of something else does meanwhile.
describe("the page's error through later reads and writes", () => {
  type Store = Awaited<ReturnType<typeof freshIntegrations>>["IntegrationsStore"];
  const failed = new HttpError(500, "reply lost");
  const showPage = (store: Store) => Promise.all([store.load(), store.loadProviderAuth()]);

  it.each<{ name: string; routes: Record<string, Route>; first(store: Store): Promise<unknown>; then(store: Store): Promise<unknown>; error: string | null }>([
    {
      name: "a failed Microsoft setup save, then the page shown again",
      routes: { "PUT /config/provider-auth": failed },
      first: (store) => ((store.msgraphClientId = "0000-1111"), store.saveProviderAuth()),
      then: showPage,
      error: "500 reply lost",
    },
    {
      name: "a failed pause, then the page shown again",
      routes: { "POST /integrations/a/pause": failed },
      first: (store) => store.pause("a"),
      then: showPage,
      error: "500 reply lost",
    },
    {
      name: "a failed add, then the page shown again",
      routes: { "POST /integrations": failed },
      first: (store) => store.add({ provider: "slack", display_name: "Chat", capabilities: [] }),
      then: showPage,
      error: "500 reply lost",
    },
    {
      name: "a failed list read, then a Microsoft setup save stored",
      routes: { "GET /integrations": failed, "PUT /config/provider-auth": { ok: true } },
      first: (store) => store.load(),
      then: (store) => ((store.msgraphClientId = "0000-1111"), store.saveProviderAuth()),
      error: "500 reply lost",
    },
    {
      name: "a failed pause, then the user pauses again and it is stored",
      routes: { "POST /integrations/a/pause": failed },
      first: (store) => store.pause("a"),
      then: (store) => store.pause("a"),
      error: null,
    },
  ])("$name", async ({ routes, first, then, error }) => {
    const { backend, IntegrationsStore } = await loadedStore({ "GET /config/provider-auth": { provider_auth: {} }, "GET /integrations/a": connector("a"), ...routes });
    await IntegrationsStore.loadProviderAuth();
    await first(IntegrationsStore);
    await settle();
    expect(IntegrationsStore.error).toBe("500 reply lost");
    backend.routes["GET /integrations"] = { integrations: [connector("a"), connector("b")] };
    backend.routes["POST /integrations/a/pause"] = connector("a", { paused: true });
    await then(IntegrationsStore);
    await settle();
    expect(IntegrationsStore.error).toBe(error);
  });
});
