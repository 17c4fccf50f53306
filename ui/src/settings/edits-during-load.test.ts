import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeBackend, holdableRoute, HttpError, type FakeBackend } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";

// Every saved page's own section under the real store: a read of the page's settings that
// is still on its way when the user changes a field must not undo the change.

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
});

type Fields = { [field: string]: unknown };

const summary = { id: "summary", group: "Sessions", label: null, description: "", default: "Summarise.", placeholders: [], locked_prefix: null, locked_suffix: null };

/** What the backend holds for each saved page, as GET answers it; `put` takes a PUT body in. */
function storedSettings() {
  const held: { [path: string]: Fields } = {
    "/config/llm": { provider: "openai", model: "gpt-4o", base_url: null, api_key_env: "OPENAI_API_KEY", engine_context_length: 8192, managed_local: false },
    "/config/storage": { trash_retention_days: 30 },
    "/config/prompts": { prompts: [{ ...summary, override: null }] },
    "/config/triggers": { enabled: true, user_names: ["Ana"], question_alerts_enabled: true, rules: [] },
    "/config/mcp": { servers: [{ id: "mail", name: "Mail", transport: "stdio", command: "npx", args: [], env: {}, url: null, headers: {}, enabled: true }] },
    "/config/tags": { tags: ["follow-up"], capture_mode: "strict" },
  };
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

async function setup() {
  const { held, put } = storedSettings();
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
  await store.load();
  return { store, backend, held, reads, TaskStore };
}

type Store = Awaited<ReturnType<typeof setup>>["store"];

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
