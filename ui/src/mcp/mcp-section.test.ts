import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeBackend, holdableRoute, HttpError, type FakeBackend, type Route } from "../../tests/backend";
import { sectionHooks } from "../../tests/section-hooks";
import { removeFakeShell } from "../../tests/shell";
import type { RegistryEntry } from "./registry";

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
});

const github = { id: "github", name: "GitHub", transport: "http", command: null, args: [], env: {}, url: "https://mcp.example/mcp", headers: { "X-Key": "a,b" }, enabled: true };

async function freshSection(routes: Record<string, Route>) {
  const backend = fakeBackend(routes, { "opener.open_url": () => null });
  vi.resetModules();
  const { McpSection } = await import("./mcp-section.svelte");
  const { ConfirmDialogStore } = await import("../stores/confirm.svelte");
  await (await import("../lib/plugins")).loadOpener();
  const hooks = sectionHooks();
  return { backend, section: new McpSection(hooks), hooks, ConfirmDialogStore };
}

type Section = Awaited<ReturnType<typeof freshSection>>["section"];

describe("McpSection load and save", () => {
  it("reads rows with their cached tools and sign-in, and writes them back unchanged", async () => {
    const { backend, section } = await freshSection({
      "GET /config/mcp": { servers: [github, { ...github, id: "off", name: "Off", enabled: false }], tools: { github: [{ name: "create_issue" }] }, authenticated: { github: true }, token_backend: "file" },
      "PUT /config/mcp": { ok: true },
    });
    await section.load();
    expect(section.mcpServers.map((row) => [row.id, row.discoverStatus, row.authStatus, row.enabled, row.headers])).toEqual([
      ["github", "ok", "authenticated", true, "X-Key=a,b"],
      ["off", "idle", "none", false, "X-Key=a,b"],
    ]);
    expect(section.tokenBackend).toBe("file");
    await section.save();
    expect(backend.bodies("PUT /config/mcp")).toEqual([{ servers: [github, { ...github, id: "off", name: "Off", enabled: false }] }]);
  });

  it("a read again keeps the rows shown with an edit not saved yet, and a discovery still running lands on its row", async () => {
    const discovery = deferred();
    const { section } = await freshSection({
      "GET /config/mcp": { servers: [github, { ...github, id: "github", name: "GitHub again" }, { ...github, id: "mail", name: "Mail" }] },
      "POST /config/mcp/discover": () => discovery.promise,
    });
    await section.load();
    const [first, second] = section.mcpServers;
    const discovering = section.discoverMcp(first!);
    first!.name = "edited";
    await section.load();
    expect(section.mcpServers[0]).toBe(first);
    expect(section.mcpServers[1]).toBe(second);
    expect(section.mcpServers.map((row) => [row.name, row.discoverStatus])).toEqual([
      ["edited", "loading"],
      ["GitHub again", "idle"],
      ["Mail", "idle"],
    ]);
    discovery.release({ ok: true, tools: [{ name: "create_issue" }] });
    await discovering;
    expect(section.mcpServers.map((row) => [row.discoverStatus, row.tools.map((tool) => tool.name)])).toEqual([
      ["ok", ["create_issue"]],
      ["idle", []],
      ["idle", []],
    ]);
  });

  it("a failed read leaves the rows as they were", async () => {
    const { section } = await freshSection({ "GET /config/mcp": new HttpError(500, "down") });
    section.addMcpServer();
    await expect(section.load()).rejects.toThrow("500 down");
    expect(section.mcpServers).toHaveLength(1);
  });
});

describe("a read of the servers and what only the page knows", () => {
  type Loaded = Awaited<ReturnType<typeof freshSection>>;

  // The backend holds one server, GitHub; each case adds what the page alone knows.
  async function withStoredServer(routes: Record<string, Route> = {}) {
    const loaded = await freshSection({ "GET /config/mcp": { servers: [github], authenticated: { github: false } }, ...routes });
    await loaded.section.load();
    return loaded;
  }

  const newRow = (section: Loaded["section"], fields: object = {}) => {
    section.addMcpServer();
    return Object.assign(section.mcpServers.at(-1)!, fields);
  };

  it.each([
    { name: "a new row not saved yet", add: async ({ section }: Loaded) => void newRow(section, { name: "Draft" }) },
    {
      name: "a new row whose save failed",
      add: async ({ section, backend }: Loaded) => {
        newRow(section, { name: "Mail", command: "npx" });
        backend.routes["PUT /config/mcp"] = new HttpError(503, "disk full");
        await expect(section.save()).rejects.toThrow("503");
      },
    },
    {
      name: "a stored row emptied and saved without it",
      add: async ({ section, backend }: Loaded) => {
        Object.assign(section.mcpServers[0]!, { name: "", url: "" });
        newRow(section, { name: "Mail", command: "npx" });
        backend.routes["PUT /config/mcp"] = { ok: true };
        await section.save();
        backend.routes["GET /config/mcp"] = { servers: [{ ...github, id: "mail", name: "Mail", transport: "stdio", command: "npx", url: null, headers: {} }] };
      },
    },
  ])("$name stays in its place", async ({ add }) => {
    const loaded = await withStoredServer();
    const { section } = loaded;
    await add(loaded);
    const shown = [...section.mcpServers];
    await section.load();
    expect(section.mcpServers).toEqual(shown);
    expect(section.mcpServers.every((row, index) => row === shown[index])).toBe(true);
  });

  it.each<{ name: string; route: Record<string, Route>; act: "discoverMcp" | "signInMcp" | "signOutMcp"; row: string[] }>([
    { name: "a failed discovery", route: { "POST /config/mcp/discover": { ok: false, error: "no command" } }, act: "discoverMcp", row: ["error", "no command", "none", "", ""] },
    { name: "a discovery that needs a sign-in", route: { "POST /config/mcp/discover": { ok: false, needs_auth: true } }, act: "discoverMcp", row: ["idle", "", "needs_auth", "", ""] },
    { name: "a refused sign-in", route: { "POST /config/mcp/auth/start": { ok: false, error: "denied" } }, act: "signInMcp", row: ["idle", "", "needs_auth", "denied", ""] },
    { name: "a failed sign-out", route: { "POST /config/mcp/auth/logout": new HttpError(503, "keychain locked") }, act: "signOutMcp", row: ["idle", "", "none", "", "503 keychain locked"] },
  ])("$name stays on its row until the user acts again; the screen opened again reads it anew", async ({ route, act, row }) => {
    const { section } = await withStoredServer(route);
    const entry = section.mcpServers[0]!;
    await section[act](entry);
    const state = () => [entry.discoverStatus, entry.discoverError, entry.authStatus, entry.authError, entry.signOutError];
    expect(state()).toEqual(row);
    await section.load();
    expect(state()).toEqual(row);
    section.dispose();
    await section.load();
    expect(state()).toEqual(["idle", "", "none", "", ""]);
  });

  it.each([
    { name: "an empty new row is gone", fields: {}, shown: ["GitHub"], sent: ["GitHub"] },
    { name: "a new row whose save failed stays, and goes with the next save", fields: { name: "Draft", command: "npx" }, shown: ["GitHub", "Draft"], sent: ["GitHub", "Draft"] },
  ])("when the screen opens again, $name", async ({ fields, shown, sent }) => {
    const { section, backend } = await withStoredServer({ "PUT /config/mcp": new HttpError(503, "disk full") });
    newRow(section, fields);
    // Closing the screen saves what waits for its save.
    section.dispose();
    await expect(section.save()).rejects.toThrow("503 disk full");
    await section.load();
    expect(section.mcpServers.map((row) => row.name)).toEqual(shown);
    backend.routes["PUT /config/mcp"] = { ok: true };
    await section.save();
    expect((backend.bodies("PUT /config/mcp").at(-1) as { servers: { name: string }[] }).servers.map((server) => server.name)).toEqual(sent);
  });

  it("a sign-in error gives way to a read that finds the server signed in", async () => {
    const { section, backend } = await withStoredServer({ "POST /config/mcp/auth/start": { ok: false, error: "denied" } });
    const entry = section.mcpServers[0]!;
    await section.signInMcp(entry);
    backend.routes["GET /config/mcp"] = { servers: [github], authenticated: { github: true } };
    await section.load();
    expect([entry.authStatus, entry.authError]).toEqual(["authenticated", ""]);
  });
});

describe("a refused save of the rows", () => {
  const mail = { id: "mail", name: "Mail", transport: "stdio", command: "npx", args: ["-y", "mail-mcp"], env: {}, url: null, headers: {}, enabled: true };
  const notes = { ...mail, id: "notes", name: "Notes", args: ["notes-mcp"] };
  const row = (section: Section, id: string) => section.mcpServers.find((entry) => entry.id === id)!;

  // Each change the user makes to the stored rows, how the rows show once the refused save has
  // been read over (another writer added Notes meanwhile), and what the next save sends.
  it.each([
    {
      change: "an edited command",
      make: (section: Section) => (row(section, "mail").command = "uvx"),
      shown: [["GitHub", "https://mcp.example/mcp"], ["Mail", "uvx"], ["Notes", "npx"]],
      sent: [github, { ...mail, command: "uvx" }, notes],
    },
    {
      change: "a server switched off",
      make: (section: Section) => (row(section, "mail").enabled = false),
      shown: [["GitHub", "https://mcp.example/mcp"], ["Mail", "npx"], ["Notes", "npx"]],
      sent: [github, { ...mail, enabled: false }, notes],
    },
    {
      change: "a removed row",
      make: (section: Section) => section.removeMcpServer(section.mcpServers[0]!),
      shown: [["Mail", "npx"], ["Notes", "npx"]],
      sent: [mail, notes],
    },
    {
      change: "a row emptied",
      make: (section: Section) => Object.assign(row(section, "github"), { name: "", url: "" }),
      shown: [["", ""], ["Mail", "npx"], ["Notes", "npx"]],
      sent: [mail, notes],
    },
  ])("$change stays on the page through reads and goes with the next save", async ({ make, shown, sent }) => {
    const held = { servers: [github, mail] as object[] };
    const { section, backend } = await freshSection({
      "GET /config/mcp": () => structuredClone(held),
      "PUT /config/mcp": new HttpError(503, "disk full"),
      "POST /config/mcp/auth/logout": new HttpError(503, "keychain locked"),
    });
    await section.load();
    await section.signOutMcp(row(section, "mail"));
    make(section);
    await expect(section.save()).rejects.toThrow("503 disk full");
    held.servers = [...held.servers, notes];
    await section.load();
    await section.load();
    const rows = () => section.mcpServers.map((entry) => [entry.name, entry.transport === "http" ? entry.url : entry.command]);
    expect(rows()).toEqual(shown);
    expect(row(section, "mail").signOutError).toBe("503 keychain locked");
    backend.routes["PUT /config/mcp"] = (body) => void (held.servers = (body as typeof held).servers);
    await section.save();
    expect(held.servers).toEqual(sent);
    // Once saved, a read shows what the backend holds, also a change made there since.
    held.servers = held.servers.map((server) => ((server as typeof mail).id === "mail" ? { ...server, command: "node" } : server));
    await section.load();
    expect(row(section, "mail").command).toBe("node");
  });
});

// Only what the user changed of the rows stays through reads: a change the backend is found
// holding, and every row the user did not touch, follow what the backend holds.
describe("rows the backend holds as the user left them follow later changes made elsewhere", () => {
  const mail = { id: "mail", name: "Mail", transport: "stdio", command: "npx", args: [], env: {}, url: null, headers: {}, enabled: true };
  it.each([
    {
      name: "a row added by a save taken before its call failed, then removed elsewhere",
      act: async (section: Section, held: { servers: object[] }, backend: FakeBackend) => {
        section.addMcpServer();
        Object.assign(section.mcpServers.at(-1)!, { name: "Mail", command: "npx" });
        backend.routes["PUT /config/mcp"] = (body) => ((held.servers = (body as typeof held).servers), new HttpError(500, "reply lost"));
        await expect(section.save()).rejects.toThrow("500");
        await section.load();
        held.servers = [github];
      },
      shown: ["GitHub"],
    },
    {
      name: "a row removed elsewhere, another row edited, then the removed row added again elsewhere",
      act: async (section: Section, held: { servers: object[] }) => {
        held.servers = [github, mail];
        await section.load();
        held.servers = [github];
        await section.load();
        section.mcpServers[0]!.command = "uvx";
        section.edited();
        held.servers = [github, mail];
      },
      shown: ["GitHub", "Mail"],
    },
  ])("$name", async ({ act, shown }) => {
    const held = { servers: [github] as object[] };
    const { section, backend } = await freshSection({ "GET /config/mcp": () => structuredClone(held) });
    await section.load();
    await act(section, held, backend);
    await section.load();
    expect(section.mcpServers.map((row) => row.name)).toEqual(shown);
    backend.routes["PUT /config/mcp"] = (body) => void (held.servers = (body as typeof held).servers);
    await section.save();
    expect(held.servers.map((server) => (server as typeof mail).name)).toEqual(shown);
  });
});

describe("a row's removal confirmed after a read moved the rows", () => {
  it("removes that row and no other", async () => {
    const mail = { ...github, id: "mail", name: "Mail", transport: "stdio", command: "npx", url: null, headers: {} };
    const held = { servers: [github, mail] as object[] };
    const { section, hooks, ConfirmDialogStore } = await freshSection({ "GET /config/mcp": () => structuredClone(held) });
    await section.load();
    section.confirmRemove(section.mcpServers[1]!);
    expect(ConfirmDialogStore.title).toBe("Remove “Mail”?");
    held.servers = [{ ...mail, id: "calendar", name: "Calendar" }, github, mail];
    await section.load();
    ConfirmDialogStore.confirm();
    expect([section.mcpServers.map((row) => row.name), hooks.scheduleSave.mock.calls.length]).toEqual([["Calendar", "GitHub"], 1]);
  });
});

describe("a row's sign-out pressed twice", () => {
  it("sends one call, and frees once it has answered", async () => {
    const logout = deferred<unknown>();
    const { section, backend } = await freshSection({
      "GET /config/mcp": { servers: [github], authenticated: { github: true } },
      "POST /config/mcp/auth/logout": () => logout.promise,
    });
    await section.load();
    const row = section.mcpServers[0]!;
    const first = section.signOutMcp(row);
    await vi.waitFor(() => expect(backend.requests).toContain("POST /config/mcp/auth/logout"));
    await section.signOutMcp(row);
    expect(section.signingOut(row)).toBe(true);
    logout.release({ ok: true });
    await first;
    expect([section.signingOut(row), row.authStatus, backend.requests.filter((request) => request === "POST /config/mcp/auth/logout")]).toEqual([
      false,
      "none",
      ["POST /config/mcp/auth/logout"],
    ]);
  });
});

describe("a read on its way while a row changes", () => {

  // The backend's sign-ins and discovered tools as they stand; a read answers with them as
  // they were when it arrived.
  async function heldReadSection(signedIn: boolean) {
    const backend = { tokens: signedIn, tools: signedIn ? [{ name: "create_issue" }] : [] };
    const servers = holdableRoute(() => ({ servers: [github], tools: { github: backend.tools }, authenticated: { github: backend.tokens } }));
    const loaded = await freshSection({
      "GET /config/mcp": servers.route,
      "POST /config/mcp/discover": () => ((backend.tools = [{ name: "list_repos" }]), { ok: true, tools: backend.tools }),
      "POST /config/mcp/auth/logout": () => ((backend.tokens = false), (backend.tools = []), { ok: true }),
      "POST /config/mcp/auth/start": { ok: true, authorize_url: "https://login.example/a" },
      "GET /config/mcp/auth/status?id=github": () => ((backend.tokens = true), (backend.tools = [{ name: "create_issue" }]), { status: "ok", tools: backend.tools }),
    });
    await loaded.section.load();
    return { ...loaded, holdNextRead: servers.holdNext };
  }

  it.each([
    { name: "signing out", signedIn: true, act: (section: Section) => section.signOutMcp(section.mcpServers[0]!), row: ["none", []] },
    { name: "discovering", signedIn: false, act: (section: Section) => section.discoverMcp(section.mcpServers[0]!), row: ["none", ["list_repos"]] },
    { name: "signing in", signedIn: false, act: (section: Section) => section.signInMcp(section.mcpServers[0]!), row: ["authenticated", ["create_issue"]] },
  ])("$name: the read that left before it is read again", async ({ signedIn, act, row }) => {
    vi.useFakeTimers();
    const { backend, section, holdNextRead } = await heldReadSection(signedIn);
    const held = holdNextRead();
    const loading = section.load();
    const acting = act(section);
    await vi.advanceTimersByTimeAsync(1500);
    await acting;
    held.release();
    await loading;
    const [shown] = section.mcpServers;
    expect([shown!.authStatus, shown!.tools.map((tool) => tool.name)]).toEqual(row);
    expect(backend.requests.filter((request) => request === "GET /config/mcp")).toHaveLength(3);
  });
});

describe("a failed or overlapping sign-out ends on what the backend holds", () => {
  type Held = { release(): void };

  // Each write acts on the backend's state when it arrives; every reply is held until the
  // case releases it, in the order it names.
  async function heldBackend(signOutFails: boolean) {
    const backend = { tokens: true, tools: [{ name: "create_issue" }] };
    const servers = holdableRoute(() => ({ servers: [github], tools: { github: backend.tools }, authenticated: { github: backend.tokens } }));
    const discover = holdableRoute(() => ((backend.tools = [{ name: "list_repos" }]), { ok: true, tools: backend.tools }));
    const logout = holdableRoute(() => (signOutFails ? new HttpError(503, "keychain locked") : ((backend.tokens = false), (backend.tools = []), { ok: true })));
    const loaded = await freshSection({ "GET /config/mcp": servers.route, "POST /config/mcp/discover": discover.route, "POST /config/mcp/auth/logout": logout.route });
    await loaded.section.load();
    return { ...loaded, hold: { read: servers.holdNext, discovery: discover.holdNext, signOut: logout.holdNext } };
  }

  const startRead = (section: Section) => section.load();
  const startDiscovery = (section: Section) => section.discoverMcp(section.mcpServers[0]!);
  const settle = async () => {
    for (let tick = 0; tick < 20; tick += 1) await new Promise((resolve) => setTimeout(resolve, 0));
  };

  it.each([
    { name: "a failed sign-out, with a servers read that left before it", signOutFails: true, first: "read", start: startRead, row: ["authenticated", ["create_issue"], "ok", "503 keychain locked"] },
    { name: "a sign-out clicked while discovery runs", signOutFails: false, first: "discovery", start: startDiscovery, row: ["none", [], "idle", ""] },
    { name: "a failed sign-out clicked while discovery runs", signOutFails: true, first: "discovery", start: startDiscovery, row: ["authenticated", ["list_repos"], "ok", "503 keychain locked"] },
  ] as const)("$name, the sign-out answering first or last", async ({ signOutFails, first, start, row }) => {
    for (const signOutAnswers of ["first", "last"]) {
      const { section, hold } = await heldBackend(signOutFails);
      const entry = section.mcpServers[0]!;
      const held: Record<string, Held> = { [first]: hold[first]() };
      const started = start(section).catch(() => {});
      held.signOut = hold.signOut();
      const signingOut = section.signOutMcp(entry);
      const order = signOutAnswers === "first" ? ["signOut", first] : [first, "signOut"];
      for (const reply of order) {
        held[reply]!.release();
        await settle();
      }
      await Promise.all([started, signingOut]);
      await settle();
      expect([entry.authStatus, entry.tools.map((tool) => tool.name), entry.discoverStatus, entry.signOutError], `sign-out answering ${signOutAnswers}`).toEqual(row);
    }
    if (signOutFails) {
      // the error stays until the user acts again, whatever a later read says
      const { section } = await heldBackend(true);
      await section.signOutMcp(section.mcpServers[0]!);
      await section.load();
      expect(section.mcpServers[0]!.signOutError).toBe("503 keychain locked");
    }
  });
});

// A discovery stores the tools it found, and a sign-out forgets the server's tokens and tools,
// at the backend: a call that fails may still have done so (its reply was lost). The row keeps
// the failure's error and shows what the backend holds, read again once the call has failed.
describe("a row action whose call fails, done by the backend or not", () => {
  it.each([
    { action: "a sign-out", done: false, act: "signOutMcp", row: ["authenticated", ["create_issue"], "ok", "", "503 keychain locked"] },
    { action: "a sign-out", done: true, act: "signOutMcp", row: ["none", [], "idle", "", "503 keychain locked"] },
    { action: "a discovery", done: false, act: "discoverMcp", row: ["authenticated", ["create_issue"], "error", "503 keychain locked", ""] },
    { action: "a discovery", done: true, act: "discoverMcp", row: ["authenticated", ["list_repos"], "error", "503 keychain locked", ""] },
  ] as const)("$action done by the backend: $done", async ({ done, act, row }) => {
    const held = { tokens: true, tools: [{ name: "create_issue" }] };
    const failed = () => new HttpError(503, "keychain locked");
    const { backend, section } = await freshSection({
      "GET /config/mcp": () => ({ servers: [github], tools: { github: held.tools }, authenticated: { github: held.tokens } }),
      "POST /config/mcp/discover": () => (done && (held.tools = [{ name: "list_repos" }]), failed()),
      "POST /config/mcp/auth/logout": () => (done && ((held.tokens = false), (held.tools = [])), failed()),
    });
    await section.load();
    const entry = section.mcpServers[0]!;
    await section[act](entry);
    await vi.waitFor(() => expect(backend.requests.filter((request) => request === "GET /config/mcp")).toHaveLength(2));
    await vi.waitFor(() =>
      expect([entry.authStatus, entry.tools.map((tool) => tool.name), entry.discoverStatus, entry.discoverError, entry.signOutError]).toEqual(row),
    );
  });
});

describe("discoverMcp", () => {
  it.each([
    { reply: { ok: true, tools: [{ name: "a" }] }, status: "ok", tools: ["a"], auth: "none", error: "" },
    { reply: { ok: false, needs_auth: true }, status: "idle", tools: [], auth: "needs_auth", error: "" },
    { reply: { ok: false, error: "no command" }, status: "error", tools: [], auth: "none", error: "no command" },
    { reply: { ok: false }, status: "error", tools: [], auth: "none", error: "discovery failed" },
    { reply: new HttpError(502, "bad gateway"), status: "error", tools: [], auth: "none", error: "502 bad gateway" },
  ])("$status $error", async ({ reply, status, tools, auth, error }) => {
    const { backend, section } = await freshSection({ "POST /config/mcp/discover": reply });
    section.addMcpServer();
    const row = section.mcpServers[0]!;
    row.name = "My Tools";
    row.command = "npx";
    row.tools = [{ name: "stale" }];
    await section.discoverMcp(row);
    expect([row.discoverStatus, row.tools.map((tool) => tool.name), row.authStatus, row.discoverError]).toEqual([status, tools, auth, error]);
    expect((backend.bodies("POST /config/mcp/discover")[0] as { id: string }).id).toBe("my-tools");
  });
});

describe("signInMcp and signOutMcp", () => {
  function signInRoutes(start: unknown, statuses: unknown[]): Record<string, Route> {
    return {
      "POST /config/mcp/auth/start": start as Route,
      "GET /config/mcp/auth/status?id=new-server": () => statuses.shift() ?? { status: "pending" },
    };
  }

  it.each([
    { name: "signed in", routes: signInRoutes({ ok: true, authorize_url: "https://login.example/a" }, [{ status: "pending" }, { status: "ok", tools: [{ name: "t" }] }]), auth: "authenticated", error: "", tools: ["t"] },
    { name: "start refused", routes: signInRoutes({ ok: false }, []), auth: "needs_auth", error: "could not start authorization", tools: [] },
    { name: "browser error", routes: signInRoutes({ ok: true, authorize_url: "https://login.example/a" }, [{ status: "error" }]), auth: "needs_auth", error: "authorization failed", tools: [] },
    { name: "call failed", routes: signInRoutes(new HttpError(500, "x"), []), auth: "needs_auth", error: "500 x", tools: [] },
    { name: "never completed", routes: signInRoutes({ ok: true, authorize_url: "https://login.example/a" }, []), auth: "needs_auth", error: "timed out waiting for the browser sign-in", tools: [] },
  ])("$name", async ({ routes, auth, error, tools }) => {
    vi.useFakeTimers();
    const { section } = await freshSection(routes);
    section.addMcpServer();
    const row = section.mcpServers[0]!;
    Object.assign(row, { name: "New Server", transport: "http", url: "https://mcp.example/mcp", authStatus: "needs_auth" });
    const running = section.signInMcp(row);
    expect(row.authStatus).toBe("authenticating");
    await vi.advanceTimersByTimeAsync(300_000 + 1500);
    await running;
    expect([row.authStatus, row.authError, row.tools.map((tool) => tool.name)]).toEqual([auth, error, tools]);
  });

  it("a failed sign-out keeps the row signed in and keeps the error to show", async () => {
    const { section } = await freshSection({ "GET /config/mcp": { servers: [github], tools: { github: [{ name: "t" }] }, authenticated: { github: true } }, "POST /config/mcp/auth/logout": new HttpError(503, "keychain locked") });
    await section.load();
    const row = section.mcpServers[0]!;
    await section.signOutMcp(row);
    expect([row.authStatus, row.signOutError, row.tools.length]).toEqual(["authenticated", "503 keychain locked", 1]);
  });
});

describe("registry", () => {
  const filesystem: RegistryEntry = {
    name: "io.github.acme/filesystem",
    title: "Filesystem",
    config: { name: "Filesystem", transport: "stdio", command: "npx", args: ["-y", "fs-mcp", "/home/me/Shared Notes"], env: { KEY: "a,b" } },
    requires: [],
  };

  it.each([
    { reply: { ok: true, servers: [filesystem] }, status: "ok", count: 1, error: "" },
    { reply: { ok: false }, status: "error", count: 0, error: "registry search failed" },
    { reply: new HttpError(504, "slow"), status: "error", count: 0, error: "504 slow" },
  ])("search: $status $error", async ({ reply, status, count, error }) => {
    const { backend, section } = await freshSection({ "GET /mcp/registry?search=file+sys&limit=20": reply });
    section.registryQuery = "  file sys ";
    await section.searchRegistry();
    expect([section.registryStatus, section.registryResults.length, section.registryError]).toEqual([status, count, error]);
    expect(backend.requests).toEqual(["GET /mcp/registry?search=file+sys&limit=20"]);
  });

  it.each([
    { name: "reply", late: { ok: true, servers: [{ ...filesystem, name: "dev.gitlab/gitlab", title: "GitLab" }] } },
    { name: "failure", late: new HttpError(504, "slow") },
  ])("an older search's $name never replaces a newer search's results", async ({ late }) => {
    const older = deferred();
    const { section } = await freshSection({
      "GET /mcp/registry?search=git&limit=20": () => older.promise,
      "GET /mcp/registry?search=github&limit=20": { ok: true, servers: [{ ...filesystem, name: "io.github.github/github", title: "GitHub" }] },
    });
    section.registryQuery = "git";
    const first = section.searchRegistry();
    section.registryQuery = "github";
    await section.searchRegistry();
    older.release(late);
    await first;
    expect([section.registryStatus, section.registryResults.map((entry) => entry.title), section.registryError]).toEqual(["ok", ["GitHub"], ""]);
  });

  it("adds an entry only after showing its command line and asking", async () => {
    const { section, hooks, ConfirmDialogStore } = await freshSection({});
    section.addMcpServerFromRegistry(filesystem);
    expect(section.mcpServers).toHaveLength(0);
    expect([ConfirmDialogStore.title, ConfirmDialogStore.confirmLabel]).toEqual(["Add “Filesystem”?", "Add"]);
    expect(ConfirmDialogStore.body).toContain('npx -y fs-mcp "/home/me/Shared Notes"');
    ConfirmDialogStore.confirm();
    const row = section.mcpServers[0]!;
    expect([row.id, row.name, row.enabled, section.lastAddedMcpIndex]).toEqual(["", "Filesystem", true, 0]);
    expect(hooks.scheduleSave).toHaveBeenCalledOnce();
    expect(section.isRegistryEntryAdded({ ...filesystem, config: { ...filesystem.config, name: "  FILESYSTEM " } })).toBe(true);
    section.addMcpServerFromRegistry(filesystem);
    expect(ConfirmDialogStore.open).toBe(false);
  });

  it("cancelling adds nothing; an entry without config is never added", async () => {
    const { section, ConfirmDialogStore } = await freshSection({});
    section.addMcpServerFromRegistry(filesystem);
    ConfirmDialogStore.cancel();
    section.addMcpServerFromRegistry({ ...filesystem, config: null, unsupported: "container only" });
    expect([section.mcpServers.length, ConfirmDialogStore.open, section.isRegistryEntryAdded({ ...filesystem, config: null })]).toEqual([0, false, false]);
  });

  it("removal asks with the row's name", async () => {
    const { section, hooks, ConfirmDialogStore } = await freshSection({});
    section.addMcpServer();
    section.mcpServers[0]!.name = "  Mail ";
    section.confirmRemove(section.mcpServers[0]!);
    expect([ConfirmDialogStore.title, ConfirmDialogStore.body]).toEqual(["Remove “Mail”?", "This can't be undone."]);
    ConfirmDialogStore.confirm();
    expect([section.mcpServers.length, hooks.scheduleSave.mock.calls.length]).toEqual([0, 1]);
  });
});
