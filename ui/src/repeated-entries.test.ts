import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { fakeBackend, type Route } from "../tests/backend";
import { sectionHooks } from "../tests/section-hooks";
import { removeFakeShell } from "../tests/shell";

// Every list the page draws from outside data (the backend, a tool server, the public
// registry, a model) draws every entry, also when the data names one entry twice: a
// repeated key must never blank a list, or the dialog holding it.

let cleanup: () => void = () => {};

type Testing = typeof import("@testing-library/svelte");

// Modules are loaded afresh for each case, with the testing library, so that all share
// one Svelte runtime. (The path is the component's or store's, relative to this file.)
const load = (path: string) => import(/* @vite-ignore */ path);

// The first load compiles every list's component, which takes long on a busy machine;
// compiled modules are kept across the fresh loads of the cases.
beforeAll(async () => {
  await Promise.all(
    [
      "./tasks/ToolArgsDialog.svelte",
      "./tasks/TaskBoard.svelte",
      "./provider/AiProviderSection.svelte",
      "./onboarding/OnboardingWizard.svelte",
      "./sessions/SessionsView.svelte",
      "./storage/RecordingStorageSection.svelte",
      "./prompts/AiPromptsSection.svelte",
      "./integrations/IntegrationsSection.svelte",
      "./recording/RecordBar.svelte",
      "./trash/TrashView.svelte",
      "@testing-library/svelte",
    ].map((path) => load(path)),
  );
}, 300_000);

afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.useRealTimers();
});

async function fresh(routes: Record<string, Route> = {}): Promise<Testing> {
  fakeBackend(routes, { "opener.open_url": () => null });
  vi.resetModules();
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  return testing;
}

const task = { id: "t1", task: "Send the deck", status: "pending", created_at: "2026-03-02T09:00:00Z" };
const registryEntry = {
  name: "io.example/files",
  title: "Files",
  version: "1.0.0",
  description: "Reads files",
  repository: "",
  website: "",
  config: { id: "", name: "Files", transport: "stdio", command: "npx", args: [], env: {}, url: null, headers: {}, enabled: true },
  unsupported: "",
  requires: [],
};
const session = { id: "20260302-093000", started_at: "2026-03-02T09:30:00Z", transcript: true, audio: [{ track: "you" }] };
const integration = {
  instance_id: "mail-1",
  provider: "imap",
  display_name: "Work mail",
  capabilities: ["email", "email"],
  sync_interval_min: 15,
  paused: false,
  config: {},
  health: { status: "ok" },
};
const prompt = {
  id: "summary",
  group: "Sessions",
  label: "Summary",
  description: "Writes the summary",
  default: "Summarise.",
  override: null,
  placeholders: [],
  locked_prefix: null,
  locked_suffix: null,
};

/** The tool-arguments dialog open on a review with `schema` and `missing`. */
async function openReview(schema: Record<string, unknown>, missing: string[]): Promise<void> {
  const testing = await fresh();
  const { TaskStore } = await load("./tasks/tasks.svelte");
  const { default: Dialog } = await load("./tasks/ToolArgsDialog.svelte");
  testing.render(Dialog);
  TaskStore.reviewing = {
    seq: 1,
    task: { id: "t1", task: "Ship", status: "approved" },
    tool: "create_issue",
    argsText: "{}",
    missing,
    unverified: [],
    lookups: [],
    schema,
    labels: {},
    error: "",
    busy: false,
  };
  await vi.waitFor(() => expect(document.querySelector("[data-arg]")).not.toBeNull());
}

function count(selector: string): number {
  return document.querySelectorAll(selector).length;
}

interface RepeatCase {
  list: string;
  show: () => Promise<void>;
  /** How many entries the list draws, and how many it must. */
  drawn: () => number;
  expected: number;
}

const cases: RepeatCase[] = [
  {
    list: "tool arguments: required names (schema and draft)",
    show: () => openReview({ properties: { title: { type: "string" } }, required: ["title", "title"] }, ["title", "title"]),
    drawn: () => count("[data-testid=missing-args] > span + span"),
    expected: 2,
  },
  {
    list: "tool arguments: enum suggestions",
    show: () => openReview({ properties: { priority: { enum: [1, "1", 2] } } }, []),
    drawn: () => count("[data-arg=priority] datalist option"),
    expected: 3,
  },
  {
    list: "tool arguments: lookup-tool selector and found values",
    show: async () => {
      const testing = await fresh();
      const { default: LookupPanel } = await load("./tasks/LookupPanel.svelte");
      const option = { value: "u_1", label: "Priya" };
      testing.render(LookupPanel, {
        fieldKey: "assignee",
        panel: { open: true, loading: false, options: [option, option], error: "", needsAuth: false, tool: "find_user", tools: ["find_user", "find_user", "list_users"], manual: false },
        onpick: () => {},
        onchoose: () => {},
        onclear: () => {},
        onsignin: () => {},
      });
    },
    drawn: () => count("[data-lookup] select option") + count("[data-lookup] li button"),
    expected: 5,
  },
  {
    list: "tool servers: registry results",
    show: async () => {
      const testing = await fresh();
      const { McpSection } = await load("./mcp/mcp-section.svelte");
      const { default: Browser } = await load("./mcp/McpRegistryBrowser.svelte");
      const section = new McpSection(sectionHooks());
      section.registryResults = [registryEntry, { ...registryEntry, description: "Another build" }];
      section.registryStatus = "ok";
      testing.render(Browser, { section });
    },
    drawn: () => count("li[data-registry]"),
    expected: 2,
  },
  {
    list: "AI provider: model list",
    show: async () => {
      const testing = await fresh();
      const { SettingsStore } = await load("./settings/settings.svelte");
      const { default: Page } = await load("./provider/AiProviderSection.svelte");
      SettingsStore.llm.provider = "openai";
      SettingsStore.llm.model = "gpt-4o-mini";
      SettingsStore.llm.modelOptions = ["gpt-4o-mini", "gpt-4o-mini", "gpt-4o"];
      testing.render(Page);
    },
    drawn: () => count("#llm-model option") - 1, // less "Custom…"
    expected: 3,
  },
  {
    list: "AI provider: installed models",
    show: async () => {
      const testing = await fresh();
      const { EngineStore } = await load("./engine/engine.svelte");
      const { default: EngineBox } = await load("./provider/EngineBox.svelte");
      EngineStore.status = { running: true, installed: true, models: ["llama3.2:3b", "llama3.2:3b"], active_model: "llama3.2:3b" };
      testing.render(EngineBox);
    },
    drawn: () => count("[aria-label='Installed models'] li"),
    expected: 2,
  },
  {
    list: "AI provider: model search results",
    show: async () => {
      const testing = await fresh();
      const { EngineStore } = await load("./engine/engine.svelte");
      const { default: EngineBox } = await load("./provider/EngineBox.svelte");
      EngineStore.searchResults = [
        { id: "org/model-GGUF", pull: "hf.co/org/model-GGUF", downloads: 5 },
        { id: "org/model-GGUF", pull: "hf.co/org/model-GGUF", downloads: 5 },
      ];
      testing.render(EngineBox);
    },
    drawn: () => count("[aria-label='Search results'] li"),
    expected: 2,
  },
  {
    list: "first-run wizard: model search results",
    show: async () => {
      const testing = await fresh();
      const { EngineStore } = await load("./engine/engine.svelte");
      const { default: Wizard } = await load("./onboarding/OnboardingWizard.svelte");
      testing.render(Wizard);
      await testing.fireEvent.click(testing.screen.getByRole("button", { name: "Set up local AI" }));
      await testing.fireEvent.click(await testing.screen.findByRole("button", { name: "Search Hugging Face instead" }));
      EngineStore.searchResults = [
        { id: "org/model-GGUF", pull: "hf.co/org/model-GGUF" },
        { id: "org/model-GGUF", pull: "hf.co/org/model-GGUF" },
      ];
      await vi.waitFor(() => expect(count("[aria-label='Search results']")).toBe(1));
    },
    drawn: () => count("[aria-label='Search results'] li"),
    expected: 2,
  },
  {
    list: "to-do board",
    show: async () => {
      const testing = await fresh();
      const { TaskStore } = await load("./tasks/tasks.svelte");
      const { default: Board } = await load("./tasks/TaskBoard.svelte");
      TaskStore.tasks = [task, { ...task, task: "Send the deck again" }];
      testing.render(Board);
    },
    drawn: () => count("[data-column=pending] article"),
    expected: 2,
  },
  {
    list: "trash: sessions and to-dos",
    show: async () => {
      const testing = await fresh({
        "GET /sessions/trash": { trash: [session, session], retention_days: 30 },
        "GET /tasks?status=rejected": { tasks: [{ ...task, status: "rejected" }, { ...task, status: "rejected" }] },
      });
      const { default: Trash } = await load("./trash/TrashView.svelte");
      testing.render(Trash);
      await vi.waitFor(() => expect(count("[data-testid=trashed-session]")).toBeGreaterThan(0));
      await vi.waitFor(() => expect(count("article")).toBeGreaterThan(0));
    },
    drawn: () => count("[data-testid=trashed-session]") + count("article"),
    expected: 4,
  },
  {
    list: "captured notes",
    show: async () => {
      const note = { id: "n1", label: "Follow-up", at: "2026-03-02T10:00:00Z", text: "Call Lena" };
      const testing = await fresh({ "GET /notes": { notes: [note, note] } });
      const { default: Notes } = await load("./notes/NotesPanel.svelte");
      testing.render(Notes);
      await vi.waitFor(() => expect(count("[data-testid=note]")).toBeGreaterThan(0));
    },
    drawn: () => count("[data-testid=note]"),
    expected: 2,
  },
  {
    list: "digest: feed items and their action items",
    show: async () => {
      const item = { item_id: "m1", capability: "email", subject: "Renewal", tasks: [{ id: "x", status: "pending", task: "Sign" }, { id: "x", status: "pending", task: "Sign" }] };
      const testing = await fresh({ "GET /integrations/items?limit=100": { items: [item, item] } });
      const { DigestStore } = await load("./digest/digest.svelte");
      const { default: Feed } = await load("./digest/FeedList.svelte");
      await DigestStore.load();
      testing.render(Feed);
    },
    drawn: () => count("li[data-capability]") + count("li[data-capability] li"),
    expected: 6,
  },
  {
    list: "digest: saved briefings",
    show: async () => {
      const testing = await fresh();
      const { DigestStore } = await load("./digest/digest.svelte");
      const { default: Briefing } = await load("./digest/BriefingCard.svelte");
      const briefing = { id: "b1", created_at: 1_772_440_000, body: "All quiet." };
      DigestStore.briefings = [briefing, briefing];
      testing.render(Briefing);
    },
    drawn: () => count("ul li"),
    expected: 2,
  },
  {
    list: "record bar: microphones and loopback devices",
    show: async () => {
      const device = { id: 3, name: "BlackHole 2ch", default: true };
      const testing = await fresh({ "GET /recording/devices": { devices: [device, device] } });
      const { RecordingStore } = await load("./recording/recording.svelte");
      const { default: Bar } = await load("./recording/RecordBar.svelte");
      await RecordingStore.loadDevices();
      RecordingStore.captureOthers = true;
      testing.render(Bar);
    },
    drawn: () =>
      count("select[title='Microphone (labeled \\'You\\')'] option:not([hidden])") - 1 + // less "System default"
      count("select[title='Loopback device for call audio (BlackHole etc.)'] option:not([hidden])"),
    expected: 4,
  },
  {
    list: "sessions: the list, its player tracks, speech engines and models",
    show: async () => {
      const engine = { id: "whisper", label: "Whisper", available: true, default_model: "small.en", models: ["small.en", "small.en"] };
      const testing = await fresh({
        "GET /sessions": { sessions: [session, session], storage: null },
        "GET /models/engines": { engines: [engine, engine] },
        "GET /sessions/20260302-093000/transcript": { text: "[00:00:01] You: hello" },
        "GET /sessions/20260302-093000/audio/you": "",
      });
      const { AudioPlayerStore } = await load("./sessions/audio-player.svelte");
      const { default: View } = await load("./sessions/SessionsView.svelte");
      const { default: Player } = await load("./sessions/PlayerBar.svelte");
      testing.render(View);
      testing.render(Player);
      await vi.waitFor(() => expect(count("[data-session-id]")).toBe(2));
      await testing.fireEvent.click(document.querySelector("[data-session-id] .session-select")!);
      await vi.waitFor(() => expect(count("select[aria-label=Model] option")).toBeGreaterThan(0));
      // Selecting loads the session's recordings into the player; then it holds a repeat.
      AudioPlayerStore.clear();
      AudioPlayerStore.tracks = [
        { track: "you", url: "blob:one" },
        { track: "you", url: "blob:two" },
      ];
    },
    drawn: () =>
      count("[data-session-id]") +
      count("[data-testid=player-bar] li") +
      count("select[aria-label='Speech engine'] option") +
      count("select[aria-label=Model] option"),
    expected: 8,
  },
  {
    list: "integrations: connected accounts and their capabilities",
    show: async () => {
      const provider = { provider: "imap", label: "Mail (IMAP)", capabilities: ["email"] };
      const testing = await fresh({
        "GET /integrations": { integrations: [integration, integration] },
        "GET /integrations/providers": { providers: [provider, provider] },
        "GET /config/provider-auth": {},
      });
      const { default: Section } = await load("./integrations/IntegrationsSection.svelte");
      testing.render(Section);
      await vi.waitFor(() => expect(count("[data-integration]")).toBeGreaterThan(0));
    },
    drawn: () => count("[data-integration]") + count("[data-integration] [data-testid=capability]"),
    expected: 6,
  },
  {
    list: "recording & storage: speech engines",
    show: async () => {
      const testing = await fresh({ "GET /config/storage": {} });
      const { SettingsStore } = await load("./settings/settings.svelte");
      const { default: Page } = await load("./storage/RecordingStorageSection.svelte");
      const engine = { id: "whisper", label: "Whisper", description: "", available: true, reason: null, default_model: "small.en", models: [] };
      SettingsStore.storage.engines = [engine, engine];
      testing.render(Page);
    },
    drawn: () => count("[data-testid=stt-engine] option"),
    expected: 2,
  },
  {
    list: "AI prompts",
    show: async () => {
      const testing = await fresh({ "GET /config/prompts": { prompts: [prompt, prompt] }, "GET /config/storage": {} });
      const { SettingsStore } = await load("./settings/settings.svelte");
      const { default: Page } = await load("./prompts/AiPromptsSection.svelte");
      await SettingsStore.prompts.load();
      testing.render(Page);
    },
    drawn: () => count("[data-testid=prompt-summary]"),
    expected: 2,
  },
  {
    list: "people",
    show: async () => {
      const person = { id: "p1", name: "Lena", samples: 3 };
      const testing = await fresh({ "GET /people": { people: [person, person] } });
      const { default: People } = await load("./people/PeopleSection.svelte");
      testing.render(People);
      await vi.waitFor(() => expect(count("[data-person]")).toBeGreaterThan(0));
    },
    drawn: () => count("[data-person]"),
    expected: 2,
  },
  {
    list: "live transcript",
    show: async () => {
      const testing = await fresh();
      const { RecordingStore } = await load("./recording/recording.svelte");
      const { default: Live } = await load("./recording/LiveTranscript.svelte");
      const line = { seq: "7", ts: 1, at: "00:00:01", text: "hello" } as unknown as { seq: number };
      RecordingStore.status = { state: "recording", lines: [line, line, { ts: 2, text: "no number" }, { ts: 3, text: "none either" }] };
      testing.render(Live);
    },
    drawn: () => count(".live-line"),
    expected: 4,
  },
];

describe("lists of outside data draw a repeated entry", { timeout: 60_000 }, () => {
  it.each(cases)("$list", async ({ show, drawn, expected }) => {
    await show();
    await vi.waitFor(() => expect(drawn()).toBe(expected));
  });
});
