import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeBackend, HttpError, type WriteOutcome } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";

// A save of a whole record that fails (refused, or taken by the backend before its call failed)
// leaves on the page only what the user changed: every other field follows what the backend
// holds, changed elsewhere meanwhile, and the next save sends it as the backend holds it. What
// the user changed stays through reads and goes with the next save, also when changed back to
// the value read.

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
});

type Fields = { [field: string]: unknown };

const prompt = (id: string, override: string | null) => ({
  id,
  group: "Sessions",
  label: null,
  description: "",
  default: `Default ${id}.`,
  override,
  placeholders: [],
  locked_prefix: null,
  locked_suffix: null,
});

const server = (id: string, command: string) => ({ id, name: id, transport: "stdio", command, args: [], env: {}, url: null, headers: {}, enabled: true });

const decision = { label: "Decision", category: null, destination: "notes", enabled: true, phrases: ["we decided"], prompt: null };

/** What the backend holds of each saved page, as its GET answers. */
function records(): { [path: string]: Fields } {
  return {
    "/config/llm": { provider: "openai", model: "gpt-4o", base_url: null, api_key_env: "OPENAI_API_KEY", engine_context_length: 8192, managed_local: false },
    "/config/storage": { save_transcripts: false, trash_retention_days: 30 },
    "/config/prompts": { prompts: [prompt("summary", null), prompt("ask", null)] },
    "/config/triggers": { enabled: true, user_names: ["Ana"], question_alerts_enabled: true, rules: [decision] },
    "/config/mcp": { servers: [server("mail", "npx"), server("notes", "uvx")] },
    "/config/tags": { tags: ["follow-up"], capture_mode: "strict" },
  };
}

/** The backend takes a PUT of `path`: prompts by their overrides, the others field by field. */
function take(held: { [path: string]: Fields }, path: string, body: Fields): void {
  if (path === "/config/prompts") {
    const overrides = body.prompts as { [id: string]: string };
    for (const spec of held[path]!.prompts as { id: string; override: string | null }[]) spec.override = overrides[spec.id] || null;
  } else {
    Object.assign(held[path]!, structuredClone(body));
  }
}

/** How the backend answers each PUT of a path: taken, refused, or taken with a failed call. */
type Answer = WriteOutcome | ((body: Fields) => Promise<unknown>);

async function setup() {
  const held = records();
  const answers: { [path: string]: Answer } = {};
  const backend = fakeBackend({
    "GET /config/execution": { dry_run: true },
    "POST /config/llm/models": { ok: true, models: [] },
    "GET /models/engines": { engines: [] },
  });
  for (const path of Object.keys(held)) {
    backend.routes[`GET ${path}`] = () => structuredClone(held[path]);
    backend.routes[`PUT ${path}`] = (body) => {
      const answer = answers[path] ?? true;
      if (typeof answer === "function") return answer(body as Fields);
      if (answer !== false) take(held, path, body as Fields);
      return answer === true ? null : new HttpError(500, "write refused");
    };
  }
  vi.resetModules();
  const { createSettingsStore } = await import("./settings.svelte");
  const { createSections, SAVE_ORDER, SECTION_LABELS } = await import("./sections");
  const store = createSettingsStore(createSections, SAVE_ORDER, SECTION_LABELS);
  await store.load();
  return { store, backend, held, answers };
}

type Store = Awaited<ReturnType<typeof setup>>["store"];

const promptOf = (store: Store, id: string) => store.prompts.promptSpecs.find((spec) => spec.id === id)!;
const heldPrompt = (held: Fields, id: string) => (held.prompts as { id: string; override: string | null }[]).find((spec) => spec.id === id)!.override;
const row = (store: Store, id: string) => store.mcp.mcpServers.find((entry) => entry.id === id)!;
const heldServer = (held: Fields, id: string) => (held.servers as ReturnType<typeof server>[]).find((entry) => entry.id === id);

/** A field of a page: set as the user does, shown on the page, held by the backend. */
interface Field {
  set(store: Store, value: unknown): void;
  shown(store: Store): unknown;
  held(held: Fields): unknown;
}

const FIELDS = {
  model: { set: (store, value) => (store.llm.model = value as string), shown: (store) => store.llm.model, held: (held) => held.model },
  contextLength: {
    set: (store, value) => (store.llm.engineContextLength = value as number),
    shown: (store) => store.llm.engineContextLength,
    held: (held) => held.engine_context_length,
  },
  trashDays: {
    set: (store, value) => (store.storage.trashRetentionDays = value as number),
    shown: (store) => store.storage.trashRetentionDays,
    held: (held) => held.trash_retention_days,
  },
  saveTranscripts: {
    set: (store, value) => (store.storage.saveTranscripts = value as boolean),
    shown: (store) => store.storage.saveTranscripts,
    held: (held) => held.save_transcripts,
  },
  summaryPrompt: {
    set: (store, value) => (promptOf(store, "summary").text = value as string),
    shown: (store) => promptOf(store, "summary").text,
    held: (held) => heldPrompt(held, "summary") ?? "Default summary.",
  },
  askPrompt: {
    set: (store, value) => (promptOf(store, "ask").text = value as string),
    shown: (store) => promptOf(store, "ask").text,
    held: (held) => heldPrompt(held, "ask") ?? "Default ask.",
  },
  triggersEnabled: {
    set: (store, value) => (store.triggers.triggersEnabled = value as boolean),
    shown: (store) => store.triggers.triggersEnabled,
    held: (held) => held.enabled,
  },
  userNames: {
    set: (store, value) => (store.triggers.userNamesInput = value as string),
    shown: (store) => store.triggers.userNamesInput,
    held: (held) => (held.user_names as string[]).join(", "),
  },
  rulePhrases: {
    set: (store, value) => (store.triggers.rules[0]!.phrases = value as string),
    shown: (store) => store.triggers.rules[0]!.phrases,
    held: (held) => (held.rules as { phrases: string[] }[])[0]!.phrases.join(", "),
  },
  ruleLabels: {
    set: () => {},
    shown: (store) => store.triggers.rules.map((rule) => rule.label),
    held: (held) => (held.rules as { label: string }[]).map((rule) => rule.label),
  },
  mailCommand: {
    set: (store, value) => (row(store, "mail").command = value as string),
    shown: (store) => row(store, "mail").command,
    held: (held) => heldServer(held, "mail")!.command,
  },
  mailEnv: { set: () => {}, shown: (store) => row(store, "mail").env, held: (held) => Object.entries(heldServer(held, "mail")!.env).map(([key, value]) => `${key}=${value}`).join(", ") },
  notesCommand: { set: () => {}, shown: (store) => row(store, "notes").command, held: (held) => heldServer(held, "notes")!.command },
  serverNames: {
    set: () => {},
    shown: (store) => store.mcp.mcpServers.map((entry) => entry.name),
    held: (held) => (held.servers as { name: string }[]).map((entry) => entry.name),
  },
  tags: { set: (store, value) => (store.tags.tagsInput = value as string), shown: (store) => store.tags.tagsInput, held: (held) => (held.tags as string[]).join(", ") },
  captureMode: { set: (store, value) => (store.tags.captureMode = value as "strict" | "eager"), shown: (store) => store.tags.captureMode, held: (held) => held.capture_mode },
} satisfies Record<string, Field>;

// Each page: the field the user changes (from what the page read to `typed`), and another field
// of the same record that another writer changes meanwhile.
const pages: {
  page: string;
  path: string;
  field: keyof typeof FIELDS;
  typed: unknown;
  other: keyof typeof FIELDS;
  elsewhere(held: Fields): void;
}[] = [
  { page: "AI Provider", path: "/config/llm", field: "model", typed: "gpt-4o-mini", other: "contextLength", elsewhere: (held) => (held.engine_context_length = 4096) },
  { page: "AI Provider", path: "/config/llm", field: "contextLength", typed: 16384, other: "model", elsewhere: (held) => (held.model = "o3") },
  { page: "Recording & Storage", path: "/config/storage", field: "trashDays", typed: 7, other: "saveTranscripts", elsewhere: (held) => (held.save_transcripts = true) },
  { page: "Recording & Storage", path: "/config/storage", field: "saveTranscripts", typed: true, other: "trashDays", elsewhere: (held) => (held.trash_retention_days = 90) },
  {
    page: "AI Prompts",
    path: "/config/prompts",
    field: "summaryPrompt",
    typed: "Mine.",
    other: "askPrompt",
    elsewhere: (held) => ((held.prompts as { id: string; override: string | null }[])[1]!.override = "Theirs."),
  },
  { page: "Voice Triggers", path: "/config/triggers", field: "userNames", typed: "Ana, Bo", other: "triggersEnabled", elsewhere: (held) => (held.enabled = false) },
  { page: "Voice Triggers", path: "/config/triggers", field: "triggersEnabled", typed: false, other: "userNames", elsewhere: (held) => (held.user_names = ["Cy"]) },
  { page: "Voice Triggers", path: "/config/triggers", field: "rulePhrases", typed: "we decided, agreed", other: "triggersEnabled", elsewhere: (held) => (held.enabled = false) },
  {
    page: "Voice Triggers",
    path: "/config/triggers",
    field: "userNames",
    typed: "Ana, Bo",
    other: "ruleLabels",
    elsewhere: (held) => (held.rules = [decision, { ...decision, label: "Risk", phrases: ["risk is"] }]),
  },
  {
    page: "MCP Tools (another row)",
    path: "/config/mcp",
    field: "mailCommand",
    typed: "bunx",
    other: "notesCommand",
    elsewhere: (held) => (heldServer(held, "notes")!.command = "node"),
  },
  {
    page: "MCP Tools (a row added)",
    path: "/config/mcp",
    field: "mailCommand",
    typed: "bunx",
    other: "serverNames",
    elsewhere: (held) => (held.servers as unknown[]).push(server("calendar", "npx")),
  },
  {
    page: "MCP Tools (another field of the row)",
    path: "/config/mcp",
    field: "mailCommand",
    typed: "bunx",
    other: "mailEnv",
    elsewhere: (held) => (heldServer(held, "mail")!.env = { TOKEN: "t1" }),
  },
  { page: "Tasks", path: "/config/tags", field: "captureMode", typed: "eager", other: "tags", elsewhere: (held) => (held.tags = ["blocker"]) },
  { page: "Tasks", path: "/config/tags", field: "tags", typed: "follow-up, decision", other: "captureMode", elsewhere: (held) => (held.capture_mode = "eager") },
];

const FAILURES = ["refused", "applied, then failed"] as const;
const EDITS = ["changed", "changed, then back to the value read (its save refused too)"] as const;

const cases = pages.flatMap((page) => FAILURES.flatMap((failure) => EDITS.map((edit) => ({ ...page, failure, edit }))));

describe("a failed whole-record save, then a change made elsewhere", () => {
  it.each(cases)("$page: $field $edit, its save $failure; $other changed elsewhere", async ({ path, field, typed, other, elsewhere, failure, edit }) => {
    const { store, held, answers } = await setup();
    const mine = FIELDS[field];
    const theirs = FIELDS[other];
    const read = structuredClone(mine.shown(store));
    answers[path] = failure === "refused" ? false : "applied, then failed";
    mine.set(store, typed);
    await store.saveAll();
    expect(store.saveStatus).toBe("Save failed");
    let wanted = typed;
    if (edit !== "changed") {
      answers[path] = false;
      mine.set(store, read);
      await store.saveAll();
      wanted = read;
    }
    elsewhere(held[path]!);
    const changed = structuredClone(theirs.held(held[path]!));
    await store.load();
    expect({ mine: mine.shown(store), theirs: theirs.shown(store) }).toEqual({ mine: wanted, theirs: changed });
    answers[path] = true;
    await store.saveAll();
    expect(store.saveStatus).toBe("Saved ✓");
    expect({ mine: mine.held(held[path]!), theirs: theirs.held(held[path]!) }).toEqual({ mine: wanted, theirs: changed });
    // Stored: a later change elsewhere of the field the user changed shows too.
    await store.load();
    expect({ mine: mine.shown(store), theirs: theirs.shown(store) }).toEqual({ mine: mine.held(held[path]!), theirs: changed });
  });
});

// Two saves of one page: save 1 is stored, save 2 is taken and then its call fails, and before
// save 2 answers the field is typed back to save 1's value. The typed value stays through the read
// after the failure and is sent by the next save. The store sends one save at a time, so save 2
// leaves only once save 1 has answered, and no other order of answers can occur; the retyped
// value's own save is refused here, so that a read comes before the save that stores it.
describe("overlapping saves of a page: the field typed back to save 1's value while save 2 is on its way", () => {
  const overlapping = pages.filter((page) => !["serverNames", "ruleLabels"].includes(page.other));

  it.each(overlapping)("$page: $field", async ({ path, field, typed, other }) => {
    const { store, held, answers } = await setup();
    const mine = FIELDS[field];
    const theirs = FIELDS[other];
    const read = structuredClone(mine.shown(store));
    const second = typeof typed === "number" ? typed + 1 : typeof typed === "boolean" ? read : `${String(typed)} 2`;
    const writes: { body: Fields; answer: ReturnType<typeof deferred> }[] = [];
    answers[path] = (body) => {
      const answer = deferred();
      writes.push({ body, answer });
      return answer.promise;
    };
    const answer = async (index: number, outcome: WriteOutcome) => {
      await vi.waitFor(() => expect(writes.length).toBeGreaterThan(index));
      if (outcome !== false) take(held, path, writes[index]!.body);
      writes[index]!.answer.release(outcome === true ? null : new HttpError(500, `write ${index + 1} failed`));
    };
    mine.set(store, typed);
    const save1 = store.saveAll();
    mine.set(store, second);
    const save2 = store.saveAll();
    await answer(0, true);
    await save1;
    await vi.waitFor(() => expect(writes.length).toBe(2));
    mine.set(store, typed);
    const save3 = store.saveAll();
    await answer(1, "applied, then failed");
    await save2;
    await answer(2, false);
    await save3;
    expect([store.saveStatus, mine.held(held[path]!)]).toEqual(["Save failed", second]);
    await store.load();
    expect(mine.shown(store)).toEqual(typed);
    const save4 = store.saveAll();
    await answer(3, true);
    await save4;
    expect({ status: store.saveStatus, held: mine.held(held[path]!), shown: mine.shown(store), other: theirs.shown(store) }).toEqual({
      status: "Saved ✓",
      held: typed,
      shown: typed,
      other: theirs.held(held[path]!),
    });
  });
});

// A save whose write failed may have been taken: the page is read again behind it. When the
// backend holds everything the user changed, the save stored it after all ("Saved ✓", and a
// connection test runs on it); otherwise the edit stays and the header still says it failed.
// Either way the fields the user left alone show what the backend holds.
describe("the read after a failed save", () => {
  it.each([
    { failure: "refused" as const, status: "Save failed", model: "gpt-4o-mini", held: "gpt-4o", tested: false },
    { failure: "applied, then failed" as const, status: "Saved ✓", model: "gpt-4o-mini", held: "gpt-4o-mini", tested: true },
  ])("its write $failure", async ({ failure, status, model, held: heldModel, tested }) => {
    const { store, backend, held, answers } = await setup();
    backend.routes["POST /config/llm/test"] = { ok: true, model: "gpt-4o-mini", ms: 1200, sample: "hi" };
    answers["/config/llm"] = async (body) => {
      if (failure !== "refused") take(held, "/config/llm", body);
      // Changed elsewhere once the backend had the save.
      held["/config/llm"]!.engine_context_length = 4096;
      return new HttpError(500, "reply lost");
    };
    store.llm.model = "gpt-4o-mini";
    await store.saveAll();
    await vi.waitFor(() => expect(backend.requests.filter((request) => request === "GET /config/llm").length).toBeGreaterThan(1));
    await vi.waitFor(() => expect(store.llm.engineContextLength).toBe(4096));
    expect({ status: store.saveStatus, model: store.llm.model, held: held["/config/llm"]!.model }).toEqual({ status, model, held: heldModel });
    await store.llm.testConfig();
    expect(backend.requests.includes("POST /config/llm/test")).toBe(tested);
  });

  // The other side: only what the failed save left unsaved is read again, and an edit made while
  // that read is on its way is the user's and stays.
  it("reads only the sections left unsaved, and keeps an edit made while it is on its way", async () => {
    const { store, backend, held, answers } = await setup();
    answers["/config/tags"] = false;
    store.storage.trashRetentionDays = 7;
    store.tags.tagsInput = "follow-up, decision";
    const reads = (path: string) => backend.requests.filter((request) => request === `GET ${path}`).length;
    const before = { llm: reads("/config/llm"), storage: reads("/config/storage"), tags: reads("/config/tags") };
    const reply = deferred<unknown>();
    backend.routes["GET /config/tags"] = () => reply.promise.then(() => structuredClone(held["/config/tags"]));
    await store.saveAll();
    await vi.waitFor(() => expect(reads("/config/tags")).toBe(before.tags + 1));
    store.tags.captureMode = "eager";
    answers["/config/tags"] = true;
    store.scheduleSave();
    reply.release(null);
    await store.flush();
    await vi.waitFor(() => expect(store.saveStatus).toBe("Saved ✓"));
    expect({
      reads: { llm: reads("/config/llm"), storage: reads("/config/storage") },
      shown: [store.tags.tagsInput, store.tags.captureMode],
      held: [(held["/config/tags"]!.tags as string[]).join(", "), held["/config/tags"]!.capture_mode],
    }).toEqual({
      reads: { llm: before.llm, storage: before.storage },
      shown: ["follow-up, decision", "eager"],
      held: ["follow-up, decision", "eager"],
    });
  });
});
