import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeBackend, holdableRoute, HttpError, type FakeBackend } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";

// Every saved page's own section under the real store: a read of the page's settings that
// is still on its way when the user changes a field must not undo the change, be it the
// page's first read or a later one.

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
});

type Fields = { [field: string]: unknown };

const summary = { id: "summary", group: "Sessions", label: null, description: "", default: "Summarise.", placeholders: [], locked_prefix: null, locked_suffix: null };

/**
 * What the backend holds for each saved page, as GET answers it, with `holds` over it by path;
 * `put` takes a PUT body in.
 */
function storedSettings(holds: { [path: string]: Fields } = {}) {
  const held: { [path: string]: Fields } = {
    "/config/llm": { provider: "openai", model: "gpt-4o", base_url: null, api_key_env: "OPENAI_API_KEY", engine_context_length: 8192, managed_local: false },
    "/config/storage": { trash_retention_days: 30 },
    "/config/prompts": { prompts: [{ ...summary, override: null }] },
    "/config/triggers": { enabled: true, user_names: ["Ana"], question_alerts_enabled: true, rules: [] },
    "/config/mcp": { servers: [{ id: "mail", name: "Mail", transport: "stdio", command: "npx", args: [], env: {}, url: null, headers: {}, enabled: true }] },
    "/config/tags": { tags: ["follow-up"], capture_mode: "strict" },
  };
  for (const [path, fields] of Object.entries(holds)) held[path] = { ...held[path], ...fields };
  const put = (path: string, body: Fields) => {
    if (path === "/config/prompts") {
      const overrides = body.prompts as { [id: string]: string };
      held[path] = { prompts: [{ ...summary, override: overrides.summary || null }] };
    } else {
      held[path] = { ...held[path], ...body };
    }
  };
  return { held, put };
}

/** The store over the real sections; `loaded`: its first load has ended (else none started). */
async function setup({ loaded = true, holds = {} }: { loaded?: boolean; holds?: { [path: string]: Fields } } = {}) {
  const { held, put } = storedSettings(holds);
  const reads = new Map(Object.keys(held).map((path) => [path, holdableRoute(() => structuredClone(held[path]))]));
  const backend = fakeBackend({
    "GET /config/execution": { dry_run: true },
    "POST /config/llm/models": { ok: true, models: [] },
    "GET /models/engines": { engines: [] },
  });
  for (const [path, read] of reads) {
    backend.routes[`GET ${path}`] = read.route;
    backend.routes[`PUT ${path}`] = (body) => put(path, body as Fields);
  }
  vi.resetModules();
  const { createSettingsStore } = await import("./settings.svelte");
  const { createSections, SAVE_ORDER, SECTION_LABELS } = await import("./sections");
  const { TaskStore } = await import("../tasks/tasks.svelte");
  const store = createSettingsStore(createSections, SAVE_ORDER, SECTION_LABELS);
  if (loaded) await store.load();
  return { store, backend, held, reads, TaskStore };
}

type Store = Awaited<ReturnType<typeof setup>>["store"];

/** The page each settings path belongs to, as the save status names it. */
const SECTION_OF_PATH: { [path: string]: string } = {
  "/config/llm": "AI Provider",
  "/config/storage": "Recording & Storage",
  "/config/prompts": "AI Prompts",
  "/config/triggers": "Voice Triggers",
  "/config/mcp": "MCP Tools",
  "/config/tags": "Tasks",
};

const count = (backend: FakeBackend, request: string) => backend.requests.filter((sent) => sent === request).length;

// Each page: a change the user makes, the field as the page shows it and as the backend
// holds it, the value the change gives it, a value that another writer stores there later,
// and the board's tag list once the change is saved.
const pages: {
  page: string;
  path: string;
  change(store: Store): void;
  shown(store: Store): unknown;
  stored(held: Fields): unknown;
  typed: unknown;
  elsewhere(held: Fields): unknown;
  /** The board's tag list once the change is saved. */
  board: string[];
}[] = [
  {
    page: "AI Provider",
    path: "/config/llm",
    change: (store) => (store.llm.model = "gpt-4o-mini"),
    shown: (store) => store.llm.model,
    stored: (held) => held.model,
    typed: "gpt-4o-mini",
    board: ["follow-up"],
    elsewhere: (held) => (held.model = "o3"),
  },
  {
    page: "Recording & Storage",
    path: "/config/storage",
    change: (store) => (store.storage.trashRetentionDays = 7),
    shown: (store) => store.storage.trashRetentionDays,
    stored: (held) => held.trash_retention_days,
    typed: 7,
    board: ["follow-up"],
    elsewhere: (held) => (held.trash_retention_days = 90),
  },
  {
    page: "AI Prompts",
    path: "/config/prompts",
    change: (store) => (store.prompts.promptSpecs[0]!.text = "Mine."),
    shown: (store) => store.prompts.promptSpecs[0]!.text,
    stored: (held) => (held.prompts as { override: string | null }[])[0]!.override,
    typed: "Mine.",
    board: ["follow-up"],
    elsewhere: (held) => ((held.prompts as { override: string | null }[])[0]!.override = "Theirs."),
  },
  {
    page: "Voice Triggers",
    path: "/config/triggers",
    change: (store) => (store.triggers.userNamesInput = "Ana, Bo"),
    shown: (store) => store.triggers.userNamesInput,
    stored: (held) => (held.user_names as string[]).join(", "),
    typed: "Ana, Bo",
    board: ["follow-up"],
    elsewhere: (held) => (held.user_names = ["Cy"]),
  },
  {
    page: "MCP Tools",
    path: "/config/mcp",
    change: (store) => (store.mcp.mcpServers[0]!.command = "uvx"),
    shown: (store) => store.mcp.mcpServers[0]!.command,
    stored: (held) => (held.servers as { command: string }[])[0]!.command,
    typed: "uvx",
    board: ["follow-up"],
    elsewhere: (held) => ((held.servers as { command: string }[])[0]!.command = "node"),
  },
  {
    page: "Tasks (the tags, and the board's tag list that follows them)",
    path: "/config/tags",
    change: (store) => (store.tags.tagsInput = "follow-up, decision"),
    shown: (store) => store.tags.tagsInput,
    stored: (held) => (held.tags as string[]).join(", "),
    typed: "follow-up, decision",
    elsewhere: (held) => (held.tags = ["blocker"]),
    board: ["follow-up", "decision"],
  },
];

describe("a settings read on its way while the user changes a field", () => {
  it.each(pages)("$page: the change stays, is saved, and the read is made again after the save", async ({ path, change, shown, stored, typed, board }) => {
    vi.useFakeTimers();
    const { store, backend, held, reads, TaskStore } = await setup();
    expect(shown(store)).not.toEqual(typed);
    const read = reads.get(path)!.holdNext();
    const loading = store.load();
    await vi.waitFor(() => expect(count(backend, `GET ${path}`)).toBe(2));
    change(store);
    store.scheduleSave();
    read.release();
    await vi.advanceTimersByTimeAsync(499);
    // The reply holds the settings as they were before the change: it is not shown.
    expect(shown(store)).toEqual(typed);
    await vi.advanceTimersByTimeAsync(1);
    await loading;
    expect([stored(held[path]!), shown(store), TaskStore.taskTags]).toEqual([typed, typed, board]);
    expect(backend.requests.lastIndexOf(`GET ${path}`)).toBeGreaterThan(backend.requests.indexOf(`PUT ${path}`));
  });

  it.each(pages)("$page: a read that leaves once the change is saved shows what the backend holds", async ({ path, change, shown, stored, elsewhere }) => {
    vi.useFakeTimers();
    const { store, held } = await setup();
    change(store);
    store.scheduleSave();
    await vi.advanceTimersByTimeAsync(500);
    await vi.waitFor(() => expect(store.saveStatus).toBe("Saved ✓"));
    elsewhere(held[path]!);
    await store.load();
    expect(shown(store)).toEqual(stored(held[path]!));
  });
});

// A save the backend took before its call failed, then a change back to what was stored before
// whose save is refused: the backend holds the first change, and the page the user's newest
// choice, which no read takes back (it equals what the page last read, but a failed write may
// have changed what the backend holds) until a save stores it.
describe("a change back after a save that the backend took before its call failed", () => {
  const setField: { [path: string]: (store: Store, value: unknown) => void } = {
    "/config/llm": (store, value) => (store.llm.model = value as string),
    "/config/storage": (store, value) => (store.storage.trashRetentionDays = value as number),
    "/config/prompts": (store, value) => (store.prompts.promptSpecs[0]!.text = value as string),
    "/config/triggers": (store, value) => (store.triggers.userNamesInput = value as string),
    "/config/mcp": (store, value) => (store.mcp.mcpServers[0]!.command = value as string),
    "/config/tags": (store, value) => (store.tags.tagsInput = value as string),
  };

  it.each(pages)("$page", async ({ path, change, shown, stored, typed }) => {
    const { store, backend, held } = await setup();
    const shownBefore = shown(store);
    const storedBefore = stored(held[path]!);
    const accept = backend.routes[`PUT ${path}`] as (body: unknown) => unknown;
    backend.routes[`PUT ${path}`] = (body) => (accept(body), new HttpError(500, "reply lost"));
    change(store);
    await store.saveAll();
    backend.routes[`PUT ${path}`] = new HttpError(500, "disk full");
    setField[path]!(store, shownBefore);
    await store.saveAll();
    expect([stored(held[path]!), shown(store), store.saveStatus]).toEqual([typed, shownBefore, "Save failed"]);
    await store.load();
    expect(shown(store)).toEqual(shownBefore);
    backend.routes[`PUT ${path}`] = accept;
    await store.saveAll();
    expect([stored(held[path]!), shown(store), store.saveStatus]).toEqual([storedBefore, shownBefore, "Saved ✓"]);
  });
});

describe("a save that fails while a read is on its way", () => {
  const orders = [
    { answers: "the read first", readFirst: true },
    { answers: "the refusal first", readFirst: false },
  ];
  const cases = pages.flatMap((page) => orders.map((order) => ({ ...page, ...order })));

  it.each(cases)("$page, answering $answers: the edit stays on the page with the failure, and goes with the next save", async ({ path, change, shown, stored, typed, board, readFirst }) => {
    vi.useFakeTimers();
    const { store, backend, held, reads, TaskStore } = await setup();
    const before = stored(held[path]!);
    const accept = backend.routes[`PUT ${path}`] as (body: unknown) => unknown;
    const refusal = deferred<unknown>();
    backend.routes[`PUT ${path}`] = () => refusal.promise;
    const read = reads.get(path)!.holdNext();
    const loading = store.load();
    await vi.waitFor(() => expect(count(backend, `GET ${path}`)).toBe(2));
    change(store);
    store.scheduleSave();
    await vi.advanceTimersByTimeAsync(500);
    await vi.waitFor(() => expect(count(backend, `PUT ${path}`)).toBe(1));
    if (readFirst) read.release();
    refusal.release(new HttpError(500, "disk full"));
    if (!readFirst) read.release();
    await loading;
    expect([shown(store), stored(held[path]!), store.saveStatus]).toEqual([typed, before, "Save failed"]);
    // The read was made again once the save had ended, and still leaves the edit.
    expect(count(backend, `GET ${path}`)).toBe(3);
    // So does the screen opened again.
    await store.load();
    expect([shown(store), store.saveStatus]).toEqual([typed, "Save failed"]);
    // The next save, asked for by any change, sends it.
    backend.routes[`PUT ${path}`] = accept;
    store.scheduleSave();
    await vi.advanceTimersByTimeAsync(500);
    await vi.waitFor(() => expect(store.saveStatus).toBe("Saved ✓"));
    expect([stored(held[path]!), shown(store), TaskStore.taskTags]).toEqual([typed, typed, board]);
  });

  it.each(orders)("the AI Provider's refused save, answering $answers: the tag edit queued behind it stays and is saved next", async ({ readFirst }) => {
    vi.useFakeTimers();
    const { store, backend, held, reads, TaskStore } = await setup();
    const accept = backend.routes["PUT /config/llm"] as (body: unknown) => unknown;
    const refusal = deferred<unknown>();
    let refusing = true;
    backend.routes["PUT /config/llm"] = (body) => (refusing ? refusal.promise : accept(body));
    store.llm.model = "gpt-4o-mini";
    store.scheduleSave();
    await vi.advanceTimersByTimeAsync(500);
    await vi.waitFor(() => expect(count(backend, "PUT /config/llm")).toBe(1));
    // While the provider's save runs: the tags change, and a read of them is on its way.
    const read = reads.get("/config/tags")!.holdNext();
    const loading = store.load();
    store.tags.tagsInput = "follow-up, decision";
    store.scheduleSave();
    await vi.advanceTimersByTimeAsync(500);
    if (readFirst) read.release();
    refusal.release(new HttpError(503, "keyring locked"));
    if (!readFirst) read.release();
    await loading;
    expect([store.llm.model, store.tags.tagsInput, store.saveStatus, store.saveDetail]).toEqual([
      "gpt-4o-mini",
      "follow-up, decision",
      "Save failed",
      "AI Provider: 503 keyring locked",
    ]);
    expect([held["/config/llm"]!.model, held["/config/tags"]!.tags, count(backend, "PUT /config/tags")]).toEqual(["gpt-4o", ["follow-up"], 0]);
    refusing = false;
    store.scheduleSave();
    await vi.advanceTimersByTimeAsync(500);
    await vi.waitFor(() => expect(store.saveStatus).toBe("Saved ✓"));
    expect([held["/config/llm"]!.model, held["/config/tags"]!.tags, TaskStore.taskTags]).toEqual(["gpt-4o-mini", ["follow-up", "decision"], ["follow-up", "decision"]]);
  });
});

// Each page: what the user does there while its first read is on its way (each change followed by
// the save the page asks for), the field as the page shows it and as the backend holds it, and
// what the user set. A field changed and changed back is still the user's; a row added joins
// the backend's rows (after it, as rows added before the first read are shown first); another
// provider chosen keeps its own model and address, not the stored provider's.
const firstEdits: {
  page: string;
  change: string;
  path: string;
  /** What the backend holds at that path, over the seeded settings. */
  holds?: Fields;
  edit(store: Store): void;
  shown(store: Store): unknown;
  stored(held: Fields): unknown;
  typed: unknown;
}[] = [
  {
    page: "Recording & Storage",
    change: "the calendar box ticked",
    path: "/config/storage",
    edit: (store) => {
      store.storage.autoRecordCalendar = true;
      store.scheduleSave();
    },
    shown: (store) => store.storage.autoRecordCalendar,
    stored: (held) => held.auto_record_calendar,
    typed: true,
  },
  {
    page: "Recording & Storage",
    change: "calendar box ticked, then unticked",
    path: "/config/storage",
    holds: { auto_record_calendar: true },
    edit: (store) => {
      store.storage.autoRecordCalendar = true;
      store.scheduleSave();
      store.storage.autoRecordCalendar = false;
      store.scheduleSave();
    },
    shown: (store) => store.storage.autoRecordCalendar,
    stored: (held) => held.auto_record_calendar,
    typed: false,
  },
  {
    page: "Recording & Storage",
    change: "the trash retention typed",
    path: "/config/storage",
    edit: (store) => {
      store.storage.trashRetentionDays = 7;
      store.scheduleSave();
    },
    shown: (store) => store.storage.trashRetentionDays,
    stored: (held) => held.trash_retention_days,
    typed: 7,
  },
  {
    page: "AI Prompts",
    change: "the summary length typed",
    path: "/config/storage",
    holds: { session_summary_max_tokens: 1500 },
    edit: (store) => {
      store.storage.summaryMaxTokens = 800;
      store.scheduleSave();
    },
    shown: (store) => store.storage.summaryMaxTokens,
    stored: (held) => held.session_summary_max_tokens,
    typed: 800,
  },
  {
    page: "AI Provider",
    change: "the context window typed",
    path: "/config/llm",
    holds: { provider: "ollama", model: "llama3.1", base_url: null, api_key_env: "", engine_context_length: 16384 },
    edit: (store) => {
      store.llm.engineContextLength = 4096;
      store.scheduleSave();
    },
    shown: (store) => store.llm.engineContextLength,
    stored: (held) => held.engine_context_length,
    typed: 4096,
  },
  {
    page: "AI Provider",
    change: "another provider chosen",
    path: "/config/llm",
    holds: { provider: "openai_compatible", model: "corp-model", base_url: "https://llm.corp.example/v1", api_key_env: "CORP_KEY" },
    edit: (store) => store.llm.onProviderChange("ollama"),
    shown: (store) => [store.llm.provider, store.llm.model, store.llm.baseUrl || null, store.llm.apiKeyEnv],
    stored: (held) => [held.provider, held.model, held.base_url, held.api_key_env],
    typed: ["ollama", "llama3.1", null, ""],
  },
  {
    page: "Voice Triggers",
    change: "the names typed",
    path: "/config/triggers",
    edit: (store) => {
      store.triggers.userNamesInput = "Bo";
      store.scheduleSave();
    },
    shown: (store) => store.triggers.userNamesInput,
    stored: (held) => (held.user_names as string[]).join(", "),
    typed: "Bo",
  },
  {
    page: "Voice Triggers",
    change: "question alert unticked, ticked again",
    path: "/config/triggers",
    holds: { question_alerts_enabled: false },
    edit: (store) => {
      store.triggers.questionAlertsEnabled = false;
      store.scheduleSave();
      store.triggers.questionAlertsEnabled = true;
      store.scheduleSave();
    },
    shown: (store) => store.triggers.questionAlertsEnabled,
    stored: (held) => held.question_alerts_enabled,
    typed: true,
  },
  {
    page: "Voice Triggers",
    change: "a rule added",
    path: "/config/triggers",
    holds: { rules: [{ label: "Decision", category: null, destination: "notes", enabled: true, phrases: ["we decided"], prompt: null }] },
    edit: (store) => {
      store.triggers.addRule();
      store.triggers.rules[0]!.label = "Follow-up";
      store.triggers.rules[0]!.phrases = "follow up";
      store.scheduleSave();
    },
    shown: (store) => store.triggers.rules.map((rule) => rule.label),
    stored: (held) => (held.rules as { label: string }[]).map((rule) => rule.label),
    typed: ["Follow-up", "Decision"],
  },
  {
    page: "Voice Triggers",
    change: "a rule added, then removed",
    path: "/config/triggers",
    holds: { rules: [{ label: "Decision", category: null, destination: "notes", enabled: true, phrases: ["we decided"], prompt: null }] },
    edit: (store) => {
      store.triggers.addRule();
      store.triggers.rules[0]!.label = "Follow-up";
      store.scheduleSave();
      store.triggers.removeRule(store.triggers.rules[0]!);
      store.triggers.userNamesInput = "Bo";
      store.scheduleSave();
    },
    shown: (store) => [store.triggers.rules.map((rule) => rule.label), store.triggers.userNamesInput],
    stored: (held) => [(held.rules as { label: string }[]).map((rule) => rule.label), (held.user_names as string[]).join(", ")],
    typed: [["Decision"], "Bo"],
  },
  {
    page: "Tasks",
    change: "the tags typed",
    path: "/config/tags",
    edit: (store) => {
      store.tags.tagsInput = "decision";
      store.scheduleSave();
    },
    shown: (store) => store.tags.tagsInput,
    stored: (held) => (held.tags as string[]).join(", "),
    typed: "decision",
  },
  {
    page: "Tasks",
    change: "the capture mode chosen",
    path: "/config/tags",
    edit: (store) => {
      store.tags.captureMode = "eager";
      store.scheduleSave();
    },
    shown: (store) => store.tags.captureMode,
    stored: (held) => held.capture_mode,
    typed: "eager",
  },
  {
    page: "MCP Tools",
    change: "a server added",
    path: "/config/mcp",
    edit: (store) => {
      store.mcp.addMcpServer();
      Object.assign(store.mcp.mcpServers[0]!, { name: "Files", command: "npx" });
      store.scheduleSave();
    },
    shown: (store) => store.mcp.mcpServers.map((row) => row.name),
    stored: (held) => (held.servers as { name: string }[]).map((server) => server.name),
    typed: ["Files", "Mail"],
  },
];

describe("an edit made before the page's first read answers", () => {
  it.each(firstEdits)("$page, $change: the read leaves it, the save after the load stores it, and only then \"Saved ✓\"", async ({ path, holds, edit, shown, stored, typed }) => {
    vi.useFakeTimers();
    const { store, backend, held, reads } = await setup({ loaded: false, holds: holds ? { [path]: holds } : {} });
    const read = reads.get(path)!.holdNext();
    const loading = store.load();
    await vi.waitFor(() => expect(count(backend, `GET ${path}`)).toBe(1));
    edit(store);
    read.release();
    await loading;
    // The read has answered: the edit is still shown, and nothing is said to be saved yet.
    expect([shown(store), store.saveStatus]).toEqual([typed, ""]);
    await vi.advanceTimersByTimeAsync(500);
    await vi.waitFor(() => expect(store.saveStatus).not.toBe("Saving…"));
    expect([store.saveStatus, stored(held[path]!), shown(store), count(backend, `PUT ${path}`)]).toEqual(["Saved ✓", typed, typed, 1]);
  });

  it("on a page whose first read failed: a later read leaves it, and the save after that read stores it", async () => {
    vi.useFakeTimers();
    const { store, backend, held, reads } = await setup({ loaded: false });
    backend.routes["GET /config/storage"] = new HttpError(503, "starting");
    await store.load();
    store.storage.autoRecordCalendar = true;
    store.scheduleSave();
    await vi.advanceTimersByTimeAsync(500);
    const unsaved = "Recording & Storage not saved: couldn't read it from the backend (503 starting)";
    await vi.waitFor(() => expect(store.saveDetail).toBe(unsaved));
    backend.routes["GET /config/storage"] = reads.get("/config/storage")!.route;
    await store.load();
    expect([store.storage.autoRecordCalendar, store.saveStatus, store.saveDetail]).toEqual([true, "Save failed", unsaved]);
    await vi.advanceTimersByTimeAsync(500);
    await vi.waitFor(() => expect(store.saveStatus).toBe("Saved ✓"));
    expect([store.saveDetail, held["/config/storage"]!.auto_record_calendar, count(backend, "PUT /config/storage")]).toEqual(["", true, 1]);
  });
});

// A page whose first read failed holds defaults under the user's change. The save that the
// change asks for reads the page again first and writes the change over what it read; when the
// page still cannot be read it writes nothing, and the header says that the change is not saved.
describe("a change on a page whose first read failed", () => {
  const outcomes = [
    { read: "answers when the save reads it again", answers: true, slow: false },
    { read: "answers late when the save reads it again", answers: true, slow: true },
    { read: "still fails when the save reads it again", answers: false, slow: false },
  ];
  const cases = firstEdits.flatMap((edit) => outcomes.map((outcome) => ({ ...edit, ...outcome })));

  it.each(cases)("$page, $change; the page $read", async ({ path, holds, edit, shown, stored, typed, answers, slow }) => {
    vi.useFakeTimers();
    const { store, backend, held, reads } = await setup({ loaded: false, holds: holds ? { [path]: holds } : {} });
    backend.routes[`GET ${path}`] = new HttpError(503, "starting");
    await store.load();
    const before = structuredClone(held[path]!);
    edit(store);
    const edited = structuredClone(shown(store));
    if (answers) backend.routes[`GET ${path}`] = reads.get(path)!.route;
    const late = slow ? reads.get(path)!.holdNext() : undefined;
    await vi.advanceTimersByTimeAsync(500);
    if (late) {
      // The save waits for the read: nothing is written meanwhile, and nothing said to be saved.
      await vi.waitFor(() => expect(count(backend, `GET ${path}`)).toBe(2));
      await vi.advanceTimersByTimeAsync(5000);
      expect([store.saveStatus, count(backend, `PUT ${path}`)]).toEqual(["Saving…", 0]);
      late.release();
    }
    await vi.waitFor(() => expect(store.saveStatus).not.toBe("Saving…"));
    // The change stays on the page (with what the backend holds besides, once read).
    expect(shown(store)).toEqual(answers ? typed : edited);
    if (answers) {
      expect([store.saveStatus, store.saveFailed, store.saveDetail, stored(held[path]!), count(backend, `PUT ${path}`)]).toEqual(["Saved ✓", false, "", typed, 1]);
      // Written once read: the read's values under the change, never the page's defaults.
      expect(backend.requests.lastIndexOf(`GET ${path}`)).toBeLessThan(backend.requests.indexOf(`PUT ${path}`));
    } else {
      const label = SECTION_OF_PATH[path]!;
      expect([store.saveStatus, store.saveFailed, store.saveDetail, held[path], count(backend, `PUT ${path}`)]).toEqual([
        "Save failed",
        true,
        `${label} not saved: couldn't read it from the backend (503 starting)`,
        before,
        0,
      ]);
    }
  });

  it("a page that could not be read and was not changed is not written, and spoils no \"Saved ✓\"", async () => {
    vi.useFakeTimers();
    const { store, backend } = await setup({ loaded: false });
    backend.routes["GET /config/triggers"] = new HttpError(503, "starting");
    await store.load();
    store.tags.tagsInput = "decision";
    store.scheduleSave();
    await vi.advanceTimersByTimeAsync(500);
    await vi.waitFor(() => expect(store.saveStatus).toBe("Saved ✓"));
    expect([store.saveDetail, count(backend, "PUT /config/triggers"), count(backend, "GET /config/triggers"), [...store.unread]]).toEqual(["", 0, 1, ["triggers"]]);
  });
});

// On the AI Provider page, what acts on the saved settings (the custom model's check, "Test
// connection") and is asked for while the first read runs waits for that read and the save
// of the user's change after it: it neither says the change could not be saved nor tests
// what the backend held before.
describe("acting on the provider settings before their first read answers", () => {
  it.each([
    {
      action: "a custom model committed",
      act: (store: Store) => {
        store.llm.model = "my-own-model";
        return store.llm.commitCustomModel();
      },
      outcome: (store: Store) => store.llm.modelWarning,
      shown: "",
      model: "my-own-model",
    },
    {
      action: "a model chosen, then Test connection",
      act: (store: Store) => {
        store.llm.model = "gpt-4.1";
        store.scheduleSave();
        return store.llm.testConfig();
      },
      outcome: (store: Store) => store.llm.testResult.startsWith("Failed"),
      shown: false,
      model: "gpt-4.1",
    },
  ])("$action: saved once read, then tested", async ({ act, outcome, shown, model }) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { store, backend, held, reads } = await setup({ loaded: false });
    backend.routes["POST /config/llm/test"] = { ok: true };
    const read = reads.get("/config/llm")!.holdNext();
    const loading = store.load();
    await vi.waitFor(() => expect(count(backend, "GET /config/llm")).toBe(1));
    const acting = act(store);
    read.release();
    await Promise.all([loading, acting]);
    expect([outcome(store), held["/config/llm"]!.model, store.saveStatus]).toEqual([shown, model, "Saved ✓"]);
    const order = backend.requests.filter((request) => request === "PUT /config/llm" || request === "POST /config/llm/test");
    expect(order).toEqual(["PUT /config/llm", "POST /config/llm/test"]);
  });
});

// The key box never shows a stored key, but what the user typed there stays until they save
// it, clear it, or the provider it was typed for is no longer the one shown.
describe("the API key box through a settings read", () => {
  const anthropic = { "/config/llm": { provider: "anthropic", model: "claude-sonnet-4-6", api_key_env: "ANTHROPIC_API_KEY" } };
  it.each([
    {
      name: "typed while the first read is on its way: kept",
      loaded: false,
      holds: anthropic,
      before: (store: Store) => void (store.llm.apiKey = "sk-typed"),
      after: async () => {},
      key: "sk-typed",
    },
    {
      name: "typed while a later read is on its way: kept",
      loaded: true,
      holds: {},
      before: (store: Store) => void (store.llm.apiKey = "sk-typed"),
      after: async () => {},
      key: "sk-typed",
    },
    {
      name: "left untouched: empty",
      loaded: true,
      holds: {},
      before: () => {},
      after: async () => {},
      key: "",
    },
    {
      name: "typed, then the save of the key refused: kept for the next try",
      loaded: true,
      holds: {},
      before: async (store: Store, backend: FakeBackend) => {
        backend.routes["PUT /config/llm/key"] = new HttpError(503, "keyring locked");
        store.llm.apiKey = "sk-typed";
        await store.llm.saveKey();
      },
      after: async () => {},
      key: "sk-typed",
    },
    {
      name: "typed for the provider shown before the first read, which names another one: emptied",
      loaded: false,
      holds: {},
      before: (store: Store) => void (store.llm.apiKey = "sk-typed"),
      after: async () => {},
      key: "",
    },
    {
      name: "typed, then another provider chosen: emptied",
      loaded: true,
      holds: {},
      before: (store: Store) => {
        store.llm.apiKey = "sk-typed";
        store.llm.onProviderChange("anthropic");
      },
      after: async () => {},
      key: "",
    },
    {
      name: "typed, then saved once the read answered: gone",
      loaded: true,
      holds: {},
      before: (store: Store) => void (store.llm.apiKey = "sk-typed"),
      after: (store: Store) => store.llm.saveKey(),
      key: "",
    },
    {
      name: "typed, then the stored key cleared once the read answered: gone",
      loaded: true,
      holds: {},
      before: (store: Store) => void (store.llm.apiKey = "sk-typed"),
      after: (store: Store) => store.llm.clearKey(),
      key: "",
    },
  ])("$name", async ({ loaded, holds, before, after, key }) => {
    const { store, backend, reads } = await setup({ loaded, holds });
    backend.routes["PUT /config/llm/key"] ??= () => undefined;
    backend.routes["DELETE /config/llm/key?provider=openai"] = () => undefined;
    const read = reads.get("/config/llm")!.holdNext();
    const loading = store.load();
    await vi.waitFor(() => expect(count(backend, "GET /config/llm")).toBe(loaded ? 2 : 1));
    await before(store, backend);
    read.release();
    await loading;
    await after(store);
    expect(store.llm.apiKey).toBe(key);
  });
});
