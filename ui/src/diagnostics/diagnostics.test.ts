import { afterEach, describe, expect, it, vi } from "vitest";
import { holdableRoute } from "../../tests/backend";
import { installFakeShell, removeFakeShell, type CommandHandler } from "../../tests/shell";

afterEach(() => {
  removeFakeShell();
  localStorage.clear();
  vi.useRealTimers();
});

type Reply = { status: number; body: string };
type Route = (args: { method: string; path: string; body: unknown }) => Reply | Promise<Reply>;

const ok = (value: unknown): Reply => ({ status: 200, body: value === null ? "" : JSON.stringify(value) });
const DIAGNOSTICS = { usage_stats_enabled: false, crash_prompt_enabled: true, verbose: false, retention_days: 30, logs_dir: "/logs" };

/** A backend_request handler: `routes` by "METHOD path" (path without query), else 404. */
function backend(routes: Record<string, Route>): CommandHandler & { seen: { method: string; path: string; body: unknown }[] } {
  const seen: { method: string; path: string; body: unknown }[] = [];
  const handler = (args: Record<string, unknown>) => {
    const request = { method: String(args.method), path: String(args.path), body: args.body === null ? null : JSON.parse(String(args.body)) };
    seen.push(request);
    const route = routes[`${request.method} ${request.path.split("?")[0]}`];
    return route ? route(request) : { status: 404, body: '{"detail":"Not Found"}' };
  };
  return Object.assign(handler, { seen });
}

type Store = Awaited<ReturnType<typeof freshStore>>["DiagnosticsStore"];

async function freshStore() {
  vi.resetModules();
  const { DiagnosticsStore } = await import("./diagnostics.svelte");
  const { PanelStore } = await import("../stores/panel.svelte");
  return { DiagnosticsStore, PanelStore };
}

const deferred = <T>() => {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
};

describe("settings", () => {
  it.each([
    { name: "all set", reply: { ...DIAGNOSTICS, usage_stats_enabled: 1, verbose: "yes", consented_at: "2026-02-01T10:00:00Z" },
      expected: { usageStatsEnabled: true, crashPromptEnabled: true, verbose: true, retentionDays: 30, consentedAt: "2026-02-01T10:00:00Z", logsDir: "/logs" } },
    { name: "prompt absent", reply: { retention_days: null, logs_dir: "" },
      expected: { usageStatsEnabled: false, crashPromptEnabled: true, verbose: false, retentionDays: 14, consentedAt: null, logsDir: "" } },
    { name: "prompt null", reply: { crash_prompt_enabled: null }, expected: { crashPromptEnabled: true, retentionDays: 14 } },
    { name: "prompt false", reply: { crash_prompt_enabled: false }, expected: { crashPromptEnabled: false } },
    { name: "prompt 0", reply: { crash_prompt_enabled: 0 }, expected: { crashPromptEnabled: true } },
  ])("load maps $name", async ({ reply, expected }) => {
    installFakeShell({ backend_request: backend({ "GET /config/diagnostics": () => ok(reply) }) });
    const { DiagnosticsStore } = await freshStore();
    await DiagnosticsStore.load();
    expect(DiagnosticsStore).toMatchObject({ ...expected, loaded: true });
  });

  it("a failed load keeps the defaults and refuses to save them over the user's settings", async () => {
    const routes = backend({ "GET /config/diagnostics": () => ({ status: 500, body: "down" }) });
    installFakeShell({ backend_request: routes });
    const { DiagnosticsStore } = await freshStore();
    await DiagnosticsStore.load();
    expect(DiagnosticsStore).toMatchObject({ loaded: false, crashPromptEnabled: true, retentionDays: 14 });
    await expect(DiagnosticsStore.save()).rejects.toThrow();
    await DiagnosticsStore.changeSetting("verbose", true);
    expect(DiagnosticsStore.verbose).toBe(false);
    expect(routes.seen.filter((r) => r.method === "PUT")).toEqual([]);
  });

  // The four settings are written as one record, so a change made before they were ever read
  // must not write the defaults of the other three over what the backend holds.
  it.each([
    { name: "still on its way", reads: ["late"], change: (store: Store) => store.changeSetting("verbose", true), put: { verbose: true }, error: "" },
    { name: "failed, and read for the change", reads: ["down", "ok"], change: (store: Store) => store.changeSetting("verbose", true), put: { verbose: true }, error: "" },
    { name: "failed, then days typed", reads: ["down", "ok"], change: (store: Store) => store.changeRetention("7"), put: { retention_days: 7 }, error: "" },
    {
      name: "failed, and again for the change",
      reads: ["down", "down"],
      change: (store: Store) => store.changeSetting("verbose", true),
      put: null,
      error: "they could not be read from the backend, so the change is not saved",
    },
  ])("a change while the first read of the settings is $name", async ({ reads, change, put, error }) => {
    const stored = { usage_stats_enabled: true, crash_prompt_enabled: false, verbose: false, retention_days: 60, logs_dir: "/logs" };
    const late = deferred<void>();
    let read = 0;
    const routes = backend({
      "GET /config/diagnostics": () => {
        const answer = reads[read++] ?? "ok";
        if (answer === "down") return { status: 502, body: "bad gateway" };
        return answer === "late" ? late.promise.then(() => ok(stored)) : ok(stored);
      },
      "PUT /config/diagnostics": () => ok(null),
    });
    installFakeShell({ backend_request: routes });
    const { DiagnosticsStore } = await freshStore();
    const loading = DiagnosticsStore.load();
    const changing = change(DiagnosticsStore);
    late.resolve();
    await Promise.all([loading, changing]);
    const puts = routes.seen.filter((request) => request.method === "PUT").map((request) => request.body);
    const held = { usage_stats_enabled: true, crash_prompt_enabled: false, verbose: false, retention_days: 60 };
    expect(puts).toEqual(put ? [{ ...held, ...put }] : []);
    expect(DiagnosticsStore.saveError).toBe(error);
    // The page shows what the backend now holds; a change it could not save is not shown as made.
    const shown = put ? { ...held, ...put } : { usage_stats_enabled: false, crash_prompt_enabled: true, verbose: false, retention_days: 14 };
    expect({
      usage_stats_enabled: DiagnosticsStore.usageStatsEnabled,
      crash_prompt_enabled: DiagnosticsStore.crashPromptEnabled,
      verbose: DiagnosticsStore.verbose,
      retention_days: DiagnosticsStore.retentionDays,
    }).toEqual(shown);
  });

  it.each([
    { typed: "", saved: 14 },
    { typed: "0", saved: 14 },
    { typed: "abc", saved: 14 },
    { typed: "7", saved: 7 },
    { typed: "365", saved: 365 },
  ])("retention typed as '$typed' saves $saved", async ({ typed, saved }) => {
    const routes = backend({ "GET /config/diagnostics": () => ok(DIAGNOSTICS), "PUT /config/diagnostics": () => ok(null) });
    installFakeShell({ backend_request: routes });
    const { DiagnosticsStore } = await freshStore();
    await DiagnosticsStore.load();
    await DiagnosticsStore.changeRetention(typed);
    expect(routes.seen.at(-1)).toEqual({
      method: "PUT",
      path: "/config/diagnostics",
      body: { usage_stats_enabled: false, crash_prompt_enabled: true, verbose: false, retention_days: saved },
    });
  });

  it.each([
    { name: "saved", status: 200, after: true },
    { name: "failed", status: 500, after: false },
  ])("a checkbox whose save $name stays $after", async ({ status, after }) => {
    installFakeShell({
      backend_request: backend({ "GET /config/diagnostics": () => ok(DIAGNOSTICS), "PUT /config/diagnostics": () => ({ status, body: "" }) }),
    });
    const { DiagnosticsStore } = await freshStore();
    await DiagnosticsStore.load();
    await DiagnosticsStore.changeSetting("usageStatsEnabled", true);
    expect(DiagnosticsStore.usageStatsEnabled).toBe(after);
  });

  it.each([
    {
      name: "a checkbox, read back while its save still runs",
      change: (store: Store) => store.changeSetting("verbose", true),
      whileSaving: true,
      shown: { verbose: true, retentionDays: 30 },
    },
    {
      name: "the retention days, read back after their save",
      change: (store: Store) => store.changeRetention("60"),
      whileSaving: false,
      shown: { verbose: false, retentionDays: 60 },
    },
  ])("$name: a read that left before the change is read again", async ({ change, whileSaving, shown }) => {
    let saved = { ...DIAGNOSTICS };
    const save = deferred<void>();
    const settings = holdableRoute(() => ok(saved));
    const routes = backend({
      "GET /config/diagnostics": () => settings.route(null),
      "PUT /config/diagnostics": ({ body }) => save.promise.then(() => ((saved = { ...saved, ...(body as object) }), ok(null))),
    });
    installFakeShell({ backend_request: routes });
    const { DiagnosticsStore } = await freshStore();
    await DiagnosticsStore.load();
    const held = settings.holdNext();
    const loading = DiagnosticsStore.load();
    const changing = change(DiagnosticsStore);
    if (whileSaving) held.release();
    await new Promise((resolve) => setTimeout(resolve, 0));
    save.resolve();
    await changing;
    if (!whileSaving) held.release();
    await loading;
    expect({ verbose: DiagnosticsStore.verbose, retentionDays: DiagnosticsStore.retentionDays }).toEqual(shown);
    expect(routes.seen.filter((request) => request.method === "GET")).toHaveLength(3);
  });

  it.each([
    { name: "missing", stored: undefined, local: false },
    { name: "true", stored: "true", local: true },
    { name: "false", stored: "false", local: false },
    { name: "truthy but not true", stored: "1", local: false },
    { name: "not JSON", stored: "yes", local: false },
  ])("the stored time preference $name gives local=$local", async ({ stored, local }) => {
    if (stored !== undefined) localStorage.setItem("diagnostics.logTimeLocal.v1", stored);
    const { DiagnosticsStore } = await freshStore();
    expect(DiagnosticsStore.timeLocal).toBe(local);
  });

  it("keeps the time preference as JSON text at once", async () => {
    const { DiagnosticsStore } = await freshStore();
    DiagnosticsStore.timeLocal = true;
    expect(localStorage.getItem("diagnostics.logTimeLocal.v1")).toBe("true");
    DiagnosticsStore.timeLocal = false;
    expect(localStorage.getItem("diagnostics.logTimeLocal.v1")).toBe("false");
  });
});

// A failed write of the four settings (refused, or taken by the backend before its call failed)
// leaves the settings the user did not touch to what the backend holds: changed elsewhere, while
// the write was on its way or after its failure, they show once read, and the next change writes
// them as the backend holds them.
describe("settings a failed write did not change follow the backend", () => {
  type Toggle = "usageStatsEnabled" | "crashPromptEnabled" | "verbose";
  const changes: { changed: string; change(store: Store): Promise<void>; other: string; elsewhere: Record<string, unknown>; shown(store: Store): unknown }[] = [
    { changed: "usage statistics on", change: (store) => store.changeSetting("usageStatsEnabled", true), other: "verbose", elsewhere: { verbose: true }, shown: (store) => store.verbose },
    { changed: "verbose on", change: (store) => store.changeSetting("verbose", true), other: "retention", elsewhere: { retention_days: 60 }, shown: (store) => store.retentionDays },
    { changed: "retention typed", change: (store) => store.changeRetention("7"), other: "crash prompt", elsewhere: { crash_prompt_enabled: false }, shown: (store) => store.crashPromptEnabled },
  ];
  const cases = changes.flatMap((change) =>
    (["refused", "applied, then failed"] as const).flatMap((failure) => (["while its write is on its way", "after its failure"] as const).map((when) => ({ ...change, failure, when }))),
  );

  it.each(cases)("$changed, its write $failure; $other changed elsewhere $when", async ({ change, elsewhere, shown, failure, when }) => {
    let held: Record<string, unknown> = { ...DIAGNOSTICS };
    let failing = true;
    const routes = backend({
      "GET /config/diagnostics": () => ok(held),
      "PUT /config/diagnostics": ({ body }) => {
        if (failing && failure === "refused") return when === "after its failure" ? { status: 500, body: "refused" } : ((held = { ...held, ...elsewhere }), { status: 500, body: "refused" });
        held = { ...held, ...(body as object) };
        if (!failing) return ok(null);
        if (when === "while its write is on its way") held = { ...held, ...elsewhere };
        return { status: 500, body: "lost" };
      },
    });
    installFakeShell({ backend_request: routes });
    const { DiagnosticsStore } = await freshStore();
    await DiagnosticsStore.load();
    await change(DiagnosticsStore);
    expect(DiagnosticsStore.saveError).not.toBe("");
    // The failure has the settings read again.
    await vi.waitFor(() => expect(routes.seen.filter((request) => request.method === "GET")).toHaveLength(2));
    if (when === "after its failure") held = { ...held, ...elsewhere };
    await DiagnosticsStore.load();
    const [key, value] = Object.entries(elsewhere)[0]!;
    expect(shown(DiagnosticsStore)).toBe(value);
    failing = false;
    const next: Toggle = key === "usage_stats_enabled" ? "verbose" : "usageStatsEnabled";
    await DiagnosticsStore.changeSetting(next, !DiagnosticsStore[next]);
    expect([DiagnosticsStore.saveError, (routes.seen.at(-1)!.body as Record<string, unknown>)[key], held[key]]).toEqual(["", value, value]);
  });
});

describe("log feed", () => {
  it.each([
    { name: "no filters", set: {}, query: "?limit=300" },
    { name: "level and source", set: { levelFilter: "warn", sourceFilter: "rust" }, query: "?limit=300&level=warn&source=rust" },
    { name: "blank search", set: { search: "   " }, query: "?limit=300" },
    { name: "trimmed search", set: { search: "  sidecar died " }, query: "?limit=300&q=sidecar+died" },
  ] as const)("asks with $name", async ({ set, query }) => {
    const routes = backend({ "GET /diagnostics/logs": () => ok({ entries: [] }) });
    installFakeShell({ backend_request: routes });
    const { DiagnosticsStore } = await freshStore();
    Object.assign(DiagnosticsStore, set);
    await DiagnosticsStore.refreshFeed();
    expect(routes.seen.map((r) => r.path)).toEqual([`/diagnostics/logs${query}`]);
  });

  it("keeps the entries in the order received and the old ones when a request fails", async () => {
    const entries = [
      { ts: "2026-03-02T09:30:02.000Z", level: "error", source: "python", event: "b" },
      { ts: "2026-03-02T09:30:01.000Z", level: "info", source: "rust", event: "a" },
    ];
    let fail = false;
    installFakeShell({
      backend_request: backend({ "GET /diagnostics/logs": () => (fail ? { status: 503, body: "busy" } : ok({ entries })) }),
    });
    const { DiagnosticsStore } = await freshStore();
    await DiagnosticsStore.refreshFeed();
    expect(DiagnosticsStore.entries.map((e) => e.event)).toEqual(["b", "a"]);
    fail = true;
    await DiagnosticsStore.refreshFeed();
    expect([DiagnosticsStore.feedError, DiagnosticsStore.entries.length]).toEqual(["503 busy", 2]);
    fail = false;
    await DiagnosticsStore.refreshFeed();
    expect(DiagnosticsStore.feedError).toBe("");
  });

  it("holds each reply's entries as they came, without wrapping every line for change tracking", async () => {
    // The feed is replaced every few seconds; wrapped lines were kept alive by the web
    // engine after the page had moved on, a few hundred every visit.
    const entries = [{ ts: "2026-03-02T09:30:02.000Z", level: "info", source: "python", event: "a", fields: { n: 1 } }];
    installFakeShell({ backend_request: backend({ "GET /diagnostics/logs": () => ok({ entries }) }) });
    const { DiagnosticsStore } = await freshStore();
    await DiagnosticsStore.refreshFeed();
    expect(structuredClone(DiagnosticsStore.entries)).toEqual(entries);
  });

  it("drops the reply of an older search that arrives last", async () => {
    const replies = new Map<string, ReturnType<typeof deferred<Reply>>>();
    installFakeShell({
      backend_request: backend({
        "GET /diagnostics/logs": ({ path }) => {
          const reply = deferred<Reply>();
          replies.set(new URLSearchParams(path.split("?")[1]).get("q") ?? "", reply);
          return reply.promise;
        },
      }),
    });
    const { DiagnosticsStore } = await freshStore();
    const first = DiagnosticsStore.refreshFeed();
    DiagnosticsStore.search = "de";
    const second = DiagnosticsStore.refreshFeed();
    replies.get("de")!.resolve(ok({ entries: [{ event: "newer" }] }));
    await second;
    replies.get("")!.resolve({ status: 500, body: "old failure" });
    await first;
    expect([DiagnosticsStore.entries.map((e) => e.event), DiagnosticsStore.feedError]).toEqual([["newer"], ""]);
  });

  it("polls every 2.5 s after the previous reply, never two at once, and stops", async () => {
    vi.useFakeTimers();
    let open = 0;
    let most = 0;
    let polls = 0;
    installFakeShell({
      backend_request: backend({
        "GET /config/diagnostics": () => ok(DIAGNOSTICS),
        "GET /diagnostics/logs": async () => {
          polls += 1;
          open += 1;
          most = Math.max(most, open);
          await new Promise((r) => setTimeout(r, 4000)); // slower than the period
          open -= 1;
          return ok({ entries: [] });
        },
      }),
    });
    const { DiagnosticsStore } = await freshStore();
    const stop = DiagnosticsStore.watchFeed();
    await vi.advanceTimersByTimeAsync(4000 + 2500 + 4000 + 2500 + 100);
    expect([polls, most, DiagnosticsStore.loaded]).toEqual([3, 1, true]);
    stop();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(polls).toBe(3);
  });
});

describe("export", () => {
  const BACKEND_PATH = "/home/u/Downloads/backend-logs.zip";
  const SHELL_PATH = "/home/u/Downloads/tessavo-logs-20260302-093000.zip";

  it.each([
    { name: "the backend's bundle", backendReply: ok({ path: BACKEND_PATH }), shell: SHELL_PATH, result: BACKEND_PATH, shellCalls: 0 },
    { name: "the shell's when the backend fails", backendReply: { status: 500, body: "disk full" }, shell: SHELL_PATH, result: SHELL_PATH, shellCalls: 1 },
    { name: "the shell's when the backend names no file", backendReply: ok({ ok: true }), shell: SHELL_PATH, result: SHELL_PATH, shellCalls: 1 },
    { name: "the shell's when the backend's path is empty", backendReply: ok({ path: "" }), shell: SHELL_PATH, result: SHELL_PATH, shellCalls: 1 },
  ])("$name", async ({ backendReply, shell: shellPath, result, shellCalls }) => {
    const shell = installFakeShell({
      backend_request: backend({ "POST /diagnostics/export": () => backendReply }),
      export_diagnostics_bundle: () => shellPath,
      reveal_path: () => null,
    });
    const { DiagnosticsStore } = await freshStore();
    expect(await DiagnosticsStore.exportBundle()).toBe(result);
    expect([DiagnosticsStore.exportStatus, DiagnosticsStore.lastBundlePath]).toEqual([`Saved to ${result}`, result]);
    expect(shell.calls("export_diagnostics_bundle")).toHaveLength(shellCalls);
    expect(shell.calls("reveal_path")).toEqual([{ path: result }]);
  });

  it.each([
    { name: "the shell fails too", shellReply: () => { throw "create zip: Permission denied"; }, status: "Export failed: create zip: Permission denied" },
    { name: "the shell names no file", shellReply: () => "", status: "Export failed: the shell did not say where the bundle is" },
  ])("fails when $name", async ({ shellReply, status }) => {
    const shell = installFakeShell({
      backend_request: () => { throw "backend not ready"; },
      export_diagnostics_bundle: shellReply,
      reveal_path: () => null,
    });
    const { DiagnosticsStore } = await freshStore();
    expect(await DiagnosticsStore.exportBundle()).toBeNull();
    expect(DiagnosticsStore.exportStatus).toBe(status);
    expect(shell.calls("reveal_path")).toEqual([]);
  });

  it("shows building while it runs", async () => {
    const reply = deferred<Reply>();
    installFakeShell({ backend_request: () => reply.promise, reveal_path: () => null });
    const { DiagnosticsStore } = await freshStore();
    const running = DiagnosticsStore.exportBundle();
    expect([DiagnosticsStore.exportStatus, DiagnosticsStore.exporting]).toEqual(["Building bundle…", true]);
    reply.resolve(ok({ path: "/x.zip" }));
    await running;
    expect(DiagnosticsStore.exporting).toBe(false);
  });

  it("outside the shell a failed backend export fails with 'no backend'", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response("nope", { status: 502 })));
    const { DiagnosticsStore } = await freshStore();
    expect(await DiagnosticsStore.exportBundle()).toBeNull();
    expect(DiagnosticsStore.exportStatus).toBe("Export failed: no backend");
    vi.unstubAllGlobals();
  });
});

describe("crash watch", () => {
  function crashShell(options: { crashed?: boolean; lastKind?: string | null; prompt?: boolean; config?: () => Promise<Reply> | Reply }) {
    const routes = backend({
      "GET /config/diagnostics": options.config ?? (() => ok({ ...DIAGNOSTICS, crash_prompt_enabled: options.prompt ?? true })),
      "PUT /config/diagnostics": () => ok(null),
      "POST /diagnostics/verbose-session": () => ok({ ok: true }),
      "POST /diagnostics/export": () => ok({ path: "/b.zip" }),
    });
    const shell = installFakeShell({
      backend_request: routes,
      crash_state: () => ({ crashed: options.crashed ?? false, reports: options.crashed ? 1 : 0, last_kind: options.lastKind ?? null }),
      acknowledge_crash: () => null,
      reveal_path: () => null,
      "opener.open_url": () => null,
    });
    return { shell, routes };
  }

  it.each([
    { name: "a panic, prompt on", crashed: true, lastKind: "panic", prompt: true, open: true },
    { name: "an unclean shutdown, prompt on", crashed: true, lastKind: "unclean_shutdown", prompt: true, open: true },
    { name: "a panic, prompt off", crashed: true, lastKind: "panic", prompt: false, open: false },
    { name: "no crash", crashed: false, lastKind: null, prompt: true, open: false },
  ])("after $name the dialog is open: $open", async ({ crashed, lastKind, prompt, open }) => {
    const { shell } = crashShell({ crashed, lastKind, prompt });
    const { DiagnosticsStore } = await freshStore();
    await DiagnosticsStore.initCrashWatch();
    expect([DiagnosticsStore.crashOpen, DiagnosticsStore.crashOpen ? DiagnosticsStore.crashKind : null]).toEqual([open, open ? lastKind : null]);
    expect(shell.calls("acknowledge_crash")).toEqual([]);
  });

  it("works once per page and listens before the settings have loaded", async () => {
    const config = deferred<Reply>();
    const { shell } = crashShell({ config: () => config.promise, prompt: false });
    const { DiagnosticsStore } = await freshStore();
    const first = DiagnosticsStore.initCrashWatch();
    void DiagnosticsStore.initCrashWatch();
    expect([...shell.listeners.keys()].sort()).toEqual(["backend-restored", "sidecar-died"]);
    // A death while the settings load waits for the saved prompt setting (off here).
    shell.emit("sidecar-died", 1);
    config.resolve(ok({ ...DIAGNOSTICS, crash_prompt_enabled: false }));
    await first;
    expect(DiagnosticsStore.crashOpen).toBe(false);
    expect(shell.calls("crash_state")).toHaveLength(1);
    expect(shell.listeners.get("sidecar-died")).toHaveLength(1);
  });

  it("opens on a death during the run and closes on a restore without acknowledging or changing logging", async () => {
    const { shell, routes } = crashShell({});
    const { DiagnosticsStore } = await freshStore();
    await DiagnosticsStore.initCrashWatch();
    DiagnosticsStore.crashDontAskAgain = true;
    shell.emit("sidecar-died", 137);
    await vi.waitFor(() => expect(DiagnosticsStore.crashOpen).toBe(true));
    expect(DiagnosticsStore.crashKind).toBe("sidecar_died");
    shell.emit("backend-restored", null);
    expect(DiagnosticsStore.crashOpen).toBe(false);
    await new Promise((r) => setTimeout(r, 0));
    expect(shell.calls("acknowledge_crash")).toEqual([]);
    expect(routes.seen.filter((r) => r.method !== "GET" && r.path !== "/diagnostics/log")).toEqual([]);
    expect(DiagnosticsStore.crashPromptEnabled).toBe(true);
  });

  it.each([
    { name: "Not now, options left as they are", verbose: true, dontAsk: false, posts: ["POST /diagnostics/verbose-session"] },
    { name: "Not now with don't ask again", verbose: true, dontAsk: true, posts: ["POST /diagnostics/verbose-session", "PUT /config/diagnostics"] },
    { name: "Not now without detailed logging", verbose: false, dontAsk: false, posts: [] },
  ])("$name", async ({ verbose, dontAsk, posts }) => {
    const { shell, routes } = crashShell({ crashed: true, lastKind: "panic" });
    const { DiagnosticsStore } = await freshStore();
    await DiagnosticsStore.initCrashWatch();
    DiagnosticsStore.crashVerboseNextSession = verbose;
    DiagnosticsStore.crashDontAskAgain = dontAsk;
    await DiagnosticsStore.crashDismiss();
    expect(DiagnosticsStore.crashOpen).toBe(false);
    // (The page log's own uploads may come and go in between.)
    const changes = routes.seen.filter((r) => r.method !== "GET" && r.path !== "/diagnostics/log");
    expect(changes.map((r) => `${r.method} ${r.path}`)).toEqual(posts);
    if (dontAsk) expect(routes.seen.find((r) => r.method === "PUT")?.body).toMatchObject({ crash_prompt_enabled: false });
    expect(routes.seen.find((r) => r.path === "/diagnostics/verbose-session")?.body ?? null).toEqual(verbose ? { enabled: true } : null);
    expect(shell.calls("acknowledge_crash")).toHaveLength(1);
  });

  // The dialog has closed: the Logs & Diagnostics page says that the choice was not saved, and
  // its box shows what the backend holds (read again, as the backend may have taken it).
  it.each([
    { name: "refused", taken: false, prompt: true },
    { name: "taken before its call failed", taken: true, prompt: false },
  ])("don't ask again whose save is $name: the diagnostics page says so", async ({ taken, prompt }) => {
    let held = { ...DIAGNOSTICS };
    installFakeShell({
      backend_request: backend({
        "GET /config/diagnostics": () => ok(held),
        "PUT /config/diagnostics": ({ body }) => {
          if (taken) held = { ...held, ...(body as object) };
          return { status: 500, body: "reply lost" };
        },
      }),
      crash_state: () => ({ crashed: true, reports: 1, last_kind: "panic" }),
      acknowledge_crash: () => null,
    });
    const { DiagnosticsStore } = await freshStore();
    await DiagnosticsStore.initCrashWatch();
    DiagnosticsStore.crashVerboseNextSession = false;
    DiagnosticsStore.crashDontAskAgain = true;
    await DiagnosticsStore.crashDismiss();
    await vi.waitFor(() => expect([DiagnosticsStore.crashPromptEnabled, DiagnosticsStore.saveError]).toEqual([prompt, "500 reply lost"]));
  });

  it("don't ask again after a start without a backend reads the settings before saving them", async () => {
    let backendUp = false;
    const puts: unknown[] = [];
    installFakeShell({
      backend_request: (args) => {
        if (!backendUp) throw "backend not ready";
        if (args.method === "PUT") puts.push(JSON.parse(String(args.body)));
        return args.path === "/config/diagnostics" && args.method === "GET"
          ? ok({ ...DIAGNOSTICS, verbose: true, retention_days: 60 })
          : ok(null);
      },
      crash_state: () => ({ crashed: true, reports: 1, last_kind: "panic" }),
      acknowledge_crash: () => null,
    });
    const { DiagnosticsStore } = await freshStore();
    await DiagnosticsStore.initCrashWatch();
    expect([DiagnosticsStore.crashOpen, DiagnosticsStore.loaded]).toEqual([true, false]);
    backendUp = true;
    DiagnosticsStore.crashDontAskAgain = true;
    await DiagnosticsStore.crashDismiss();
    expect(puts).toEqual([{ usage_stats_enabled: false, crash_prompt_enabled: false, verbose: true, retention_days: 60 }]);
  });

  it.each([
    { name: "the bundle is built", exportWorks: true, mails: 1 },
    { name: "the export fails", exportWorks: false, mails: 0 },
  ])("Export & email when $name: $mails mail, then closed and acknowledged", async ({ exportWorks, mails }) => {
    const { shell } = crashShell({ crashed: true, lastKind: "panic" });
    if (!exportWorks) {
      shell.invoke.mockImplementation(async (command: string) => {
        if (command === "export_diagnostics_bundle") throw "create zip: No space left on device";
        if (command === "backend_request") return { status: 500, body: "" };
        if (command === "crash_state") return { crashed: true, reports: 1, last_kind: "panic" };
        return null;
      });
    }
    const { DiagnosticsStore } = await freshStore();
    await DiagnosticsStore.initCrashWatch();
    await DiagnosticsStore.crashExportAndShare();
    const opened = shell.calls("opener.open_url").map((args) => String(args.url));
    expect(opened).toHaveLength(mails);
    if (mails) {
      const url = new URL(opened[0]!);
      expect(url.pathname).toBe("support@tessavo.app");
      expect(url.searchParams.get("subject")).toBe("[Tessavo] Crash report");
      expect(url.searchParams.get("body")).toBe(
        "The app crashed (panic).\n\nPlease attach the log bundle that was just revealed:\n/b.zip\n\nWhat I was doing when it happened:\n",
      );
    }
    expect(DiagnosticsStore.crashOpen).toBe(false);
    expect(shell.calls("acknowledge_crash")).toHaveLength(1);
  });

  it.each([
    { name: "from the board", current: "none" },
    { name: "while the settings are shown", current: "settings" },
  ] as const)("View logs $name shows the settings", async ({ current }) => {
    const { shell } = crashShell({ crashed: true, lastKind: "panic" });
    const { DiagnosticsStore, PanelStore } = await freshStore();
    await DiagnosticsStore.initCrashWatch();
    PanelStore.current = current;
    DiagnosticsStore.crashViewLogs();
    expect([PanelStore.current, DiagnosticsStore.crashOpen]).toEqual(["settings", false]);
    await vi.waitFor(() => expect(shell.calls("acknowledge_crash")).toHaveLength(1));
  });

  it("does nothing outside the shell", async () => {
    const fetch = vi.fn();
    vi.stubGlobal("fetch", fetch);
    const { DiagnosticsStore } = await freshStore();
    await DiagnosticsStore.initCrashWatch();
    expect([fetch.mock.calls.length, DiagnosticsStore.crashOpen]).toEqual([0, false]);
    vi.unstubAllGlobals();
  });
});

describe("feedback", () => {
  const TOKEN = "secret-bearer-token";

  function feedbackShell(open: CommandHandler = () => null) {
    return installFakeShell({
      get_backend_info: () => ({ host: "127.0.0.1", port: 4100, token: TOKEN }),
      backend_request: backend({ "POST /diagnostics/export": () => ok({ path: "/home/u/Downloads/logs.zip" }) }),
      reveal_path: () => null,
      "opener.open_url": open,
    });
  }

  it.each([
    { kind: "bug", includeLogs: true, subject: "[Tessavo] Bug report",
      body: "What happened / what I expected:\nIt froze\n\nPlease attach the log bundle that was just revealed:\n/home/u/Downloads/logs.zip\n", exports: 1 },
    { kind: "bug", includeLogs: false, subject: "[Tessavo] Bug report", body: "What happened / what I expected:\nIt froze\n", exports: 0 },
    // The logs box is only offered for bugs; left ticked it builds nothing for feedback.
    { kind: "feedback", includeLogs: true, subject: "[Tessavo] Feedback", body: "Feedback:\nIt froze\n", exports: 0 },
  ] as const)("$kind with logs=$includeLogs", async ({ kind, includeLogs, subject, body, exports }) => {
    const shell = feedbackShell();
    const { DiagnosticsStore } = await freshStore();
    const { getBackendInfo } = await import("../lib/api");
    await getBackendInfo();
    DiagnosticsStore.openFeedback(kind);
    DiagnosticsStore.feedbackIncludeLogs = includeLogs;
    await DiagnosticsStore.sendFeedback("It froze");
    const [url] = shell.calls("opener.open_url").map((args) => String(args.url));
    const mail = new URL(url!);
    expect([mail.protocol, mail.pathname, mail.searchParams.get("subject"), mail.searchParams.get("body")]).toEqual(["mailto:", "support@tessavo.app", subject, body]);
    expect(url).not.toContain(TOKEN);
    const exportCalls = shell.calls("backend_request").filter((args) => args.path === "/diagnostics/export");
    expect(exportCalls).toHaveLength(exports);
    expect([DiagnosticsStore.feedbackOpen, DiagnosticsStore.feedbackStatus]).toEqual([false, ""]);
  });

  it("leaves out the bidirectional controls the opener refuses, keeping the text", async () => {
    const shell = feedbackShell();
    const { DiagnosticsStore } = await freshStore();
    DiagnosticsStore.openFeedback("feedback");
    await DiagnosticsStore.sendFeedback(
      "Named \u2068\u05e9\u05dc\u05d5\u05dd\u2069 a\u202Eb\u202C; c&d \u200F1\u200E \u061C\u0663 e\u200Df \u061B",
    );
    const [url] = shell.calls("opener.open_url").map((args) => String(args.url));
    expect(url).not.toMatch(/%E2%80%A[A-E]|%E2%81%A[6-9]|%E2%80%8[EF]|%D8%9C/i);
    expect(new URL(url!).searchParams.get("body")).toBe(
      "Feedback:\nNamed \u05e9\u05dc\u05d5\u05dd ab; c&d 1 \u0663 e\u200Df \u061B\n",
    );
    expect(DiagnosticsStore.feedbackOpen).toBe(false);
  });

  it("opening sets the kind and its logs default and clears the status", async () => {
    const { DiagnosticsStore } = await freshStore();
    DiagnosticsStore.feedbackStatus = "old";
    DiagnosticsStore.openFeedback("feedback");
    expect([DiagnosticsStore.feedbackOpen, DiagnosticsStore.feedbackKind, DiagnosticsStore.feedbackIncludeLogs, DiagnosticsStore.feedbackStatus]).toEqual([true, "feedback", false, ""]);
    DiagnosticsStore.openFeedback();
    expect([DiagnosticsStore.feedbackKind, DiagnosticsStore.feedbackIncludeLogs]).toEqual(["bug", true]);
  });

  it("keeps the dialog open with a message when the mail program cannot be opened", async () => {
    feedbackShell(() => {
      throw "no handler for mailto";
    });
    const { DiagnosticsStore } = await freshStore();
    DiagnosticsStore.openFeedback("feedback");
    await DiagnosticsStore.sendFeedback("Nice");
    expect([DiagnosticsStore.feedbackOpen, DiagnosticsStore.feedbackStatus]).toEqual([true, "Couldn't open email: no handler for mailto"]);
  });
});
