import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeBackend, HANDLINGS, heldWrites, holdableRoute, HttpError, settle, type HeldWrites, type WriteOutcome } from "../../tests/backend";
import { sectionHooks } from "../../tests/section-hooks";
import { installFakeShell, removeFakeShell } from "../../tests/shell";
import { DEFAULT_HOTKEYS } from "../shortcuts/chords";

// Controls that write as soon as the user changes them, changed two or three times before the
// first write has answered. Each forwarded call travels on a connection of its own, so writes
// on their way together may be taken and answered by the backend in any order. Whichever
// writes the backend refuses and however it handles them, once all have answered the page
// shows what the backend holds, with the error of the last refused write (none when none
// was), and a read on its way meanwhile, or one afterwards, changes neither. When the backend
// refuses nothing it holds the user's last change. A write may also be taken by the backend
// while its call fails (its reply lost, or late past the shell's time-out): the page cannot
// tell, so it sends the user's newest change all the same and reads the setting again.

// The stores see whether they run in the shell once, when they load: they are loaded once,
// inside a fake shell, and each case starts them from what its own backend holds.
installFakeShell({});
const { ExecutionSection } = await import("../tasks/execution-section.svelte");
const { DiagnosticsStore } = await import("../diagnostics/diagnostics.svelte");
const { RecordingStore } = await import("../recording/recording.svelte");
const { HotkeysStoreImpl } = await import("../shortcuts/hotkeys.svelte");
const { IntegrationsStore } = await import("../integrations/integrations.svelte");
const { TaskStore } = await import("../tasks/tasks.svelte");
const { SessionsScreen } = await import("../sessions/sessions.svelte");
const { PeopleStore } = await import("../people/people.svelte");
const { LlmSection } = await import("../provider/llm-section.svelte");
const { EngineStore } = await import("../engine/engine.svelte");
removeFakeShell();

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
});

type Fields = Record<string, unknown>;

interface Page {
  writes: HeldWrites;
  /** The user's changes, in order, with what the page shows right after each (when it moves at once). */
  clicks: { click(): Promise<unknown>; shows?: unknown }[];
  /** What the page shows of the setting, and what the backend holds of it. */
  shown(): unknown;
  held(): unknown;
  error(): string;
  /** What the backend holds after taking every write: the user's last change, as `held` gives it. */
  wanted: unknown;
  /** The page's read of the setting; `hold` keeps its next reply back until released. */
  read?: { run(): Promise<unknown>; hold(): { release(): void } };
}

interface Control {
  control: string;
  /** The most writes the changes can make. */
  writes: number;
  /** The page reads the setting only when it starts. */
  unread?: true;
  /** A write that succeeds takes an earlier failure's error away (the page shows the last outcome). */
  lastOutcome?: true;
  /** The backend may also take a write whose call then fails: the page reads the setting again. */
  mayApplyAndFail?: true;
  open(accepted: readonly WriteOutcome[]): Promise<Page>;
  /** The error shown for the refused write `write` (counted from 1). */
  failed(write: number): string;
}

const mode = (live: boolean) => (live ? "live" : "preview only");

function liveExecution(clicks: boolean[]): Control["open"] {
  return async (accepted) => {
    const stored: Fields = { dry_run: false };
    const writes = heldWrites(accepted, (body) => Object.assign(stored, body));
    const read = holdableRoute(() => ({ ...stored }));
    fakeBackend({ "GET /config/execution": read.route, "PUT /config/execution": writes.route });
    const section = new ExecutionSection(sectionHooks());
    await section.load();
    return {
      writes,
      clicks: clicks.map((live) => ({ click: () => section.setLiveExecution(live), shows: mode(live) })),
      shown: () => mode(section.liveExecution),
      held: () => mode(stored.dry_run !== true),
      error: () => section.executionError,
      wanted: mode(clicks.at(-1)!),
      read: { run: () => section.load(), hold: read.holdNext },
    };
  };
}

type Toggle = "usageStatsEnabled" | "verbose";

function diagnostics(clicks: [Toggle, boolean][]): Control["open"] {
  return async (accepted) => {
    const stored: Fields = { usage_stats_enabled: false, crash_prompt_enabled: true, verbose: false, retention_days: 30 };
    const writes = heldWrites(accepted, (body) => Object.assign(stored, body));
    const read = holdableRoute(() => ({ ...stored }));
    fakeBackend({ "GET /config/diagnostics": read.route, "PUT /config/diagnostics": writes.route });
    DiagnosticsStore.saveError = "";
    await DiagnosticsStore.load();
    const wanted = { usage: false, verbose: false };
    return {
      writes,
      clicks: clicks.map(([name, on]) => {
        wanted[name === "verbose" ? "verbose" : "usage"] = on;
        return { click: () => DiagnosticsStore.changeSetting(name, on), shows: { ...wanted } };
      }),
      shown: () => ({ usage: DiagnosticsStore.usageStatsEnabled, verbose: DiagnosticsStore.verbose }),
      held: () => ({ usage: stored.usage_stats_enabled, verbose: stored.verbose }),
      error: () => DiagnosticsStore.saveError,
      wanted: { ...wanted },
      read: { run: () => DiagnosticsStore.load(), hold: read.holdNext },
    };
  };
}

function standingConsent(clicks: boolean[]): Control["open"] {
  return async (accepted) => {
    const stored: Fields = { others_dont_ask: false };
    const writes = heldWrites(accepted, (body) => Object.assign(stored, body));
    fakeBackend({ "GET /config/consent": () => ({ ...stored }), "PUT /config/consent": writes.route });
    // The recorder reads the setting when it starts, and after a failed write; a fresh one knows nothing of it yet.
    vi.resetModules();
    const recorder = (await import("../recording/recording.svelte")).RecordingStore;
    return {
      writes,
      clicks: clicks.map((dontAsk) => ({ click: () => recorder.setConsentDontAsk(dontAsk), shows: dontAsk })),
      shown: () => recorder.consentDontAsk,
      held: () => stored.others_dont_ask,
      error: () => recorder.note,
      wanted: clicks.at(-1),
    };
  };
}

function micMute(clicks: boolean[]): Control["open"] {
  return async (accepted) => {
    const stored = { muted: false };
    const status = () => ({ state: "recording", mic_muted: stored.muted });
    const writes = heldWrites(accepted, (body) => (stored.muted = (body as { muted: boolean }).muted), status);
    const read = holdableRoute(status);
    fakeBackend({ "GET /recording/status?since_ev=0": read.route, "POST /recording/mic_muted": writes.route });
    RecordingStore.setNote("");
    await RecordingStore.poll();
    // A change while one is on its way is not taken: the switch stays where the first put it.
    return {
      writes,
      clicks: clicks.map((muted) => ({ click: () => RecordingStore.requestMicMute(muted), shows: clicks[0] })),
      shown: () => RecordingStore.micMuted,
      held: () => stored.muted,
      error: () => RecordingStore.note,
      wanted: clicks[0],
      read: { run: () => RecordingStore.poll(), hold: read.holdNext },
    };
  };
}

function shortcuts(saves: string[]): Control["open"] {
  return async (accepted) => {
    const stored = { hotkeys: { ...DEFAULT_HOTKEYS } };
    const writes = heldWrites(accepted, (body) => Object.assign(stored, body));
    const read = holdableRoute(() => ({ hotkeys: { ...stored.hotkeys } }));
    fakeBackend({ "GET /config/hotkeys": read.route, "PUT /config/hotkeys": writes.route });
    const store = new HotkeysStoreImpl({ insideShell: false, loadPlugin: () => Promise.reject(new Error("outside the shell")) });
    await store.init();
    // As the page: a save clears its error, and a refused one shows why.
    let error = "";
    const save = async (mute: string) => {
      error = "";
      try {
        await store.save({ ...store.chords, mute });
      } catch (failure) {
        error = (failure as Error).message;
      }
    };
    return {
      writes,
      clicks: saves.map((mute) => ({ click: () => save(mute) })),
      shown: () => store.chords.mute,
      held: () => stored.hotkeys.mute,
      error: () => error,
      wanted: saves.at(-1),
      read: { run: () => store.init(), hold: read.holdNext },
    };
  };
}

function microsoftSetup(clientIds: string[]): Control["open"] {
  return async (accepted) => {
    const stored = { client_id: "", tenant: "common" };
    const writes = heldWrites(accepted, (body) => Object.assign(stored, body));
    const read = holdableRoute(() => ({ provider_auth: { msgraph: { ...stored } } }));
    fakeBackend({ "GET /config/provider-auth": read.route, "PUT /config/provider-auth": writes.route });
    IntegrationsStore.error = null;
    await IntegrationsStore.loadProviderAuth();
    // The boxes keep what was typed; "Saved" says that the backend holds it.
    const saved = (id: string) => (IntegrationsStore.providerAuthSaved ? id : "not saved");
    return {
      writes,
      clicks: clientIds.map((id) => ({
        click: () => {
          IntegrationsStore.msgraphClientId = id;
          return IntegrationsStore.saveProviderAuth();
        },
      })),
      shown: () => saved(IntegrationsStore.msgraphClientId),
      held: () => saved(stored.client_id),
      error: () => IntegrationsStore.error ?? "",
      wanted: clientIds.at(-1),
      read: { run: () => IntegrationsStore.loadProviderAuth(), hold: read.holdNext },
    };
  };
}

function todoMoves(statuses: string[]): Control["open"] {
  return async (accepted) => {
    const stored = { status: "pending" };
    const writes = heldWrites(accepted, (body) => Object.assign(stored, body));
    const read = holdableRoute(() => ({ tasks: [{ id: "t1", task: "Send the deck", status: stored.status }] }));
    fakeBackend({ "GET /tasks": read.route, "POST /tasks/t1/status": writes.route });
    TaskStore.error = "";
    await TaskStore.refresh();
    return {
      writes,
      clicks: statuses.map((status) => ({ click: () => TaskStore.setStatus("t1", status) })),
      shown: () => TaskStore.tasks[0]?.status,
      held: () => stored.status,
      error: () => TaskStore.error,
      wanted: statuses.at(-1),
      read: { run: () => TaskStore.refresh(), hold: read.holdNext },
    };
  };
}

let openScreen: InstanceType<typeof SessionsScreen> | undefined;

function sessionRenames(labels: string[]): Control["open"] {
  return async (accepted) => {
    const record = { id: "20260302-093000", started_at: "2026-03-02T09:30:00Z", label: "Release sync", transcript: false };
    const stored = { label: record.label };
    const writes = heldWrites(
      accepted,
      (body) => Object.assign(stored, body),
      (body) => body,
    );
    const read = holdableRoute(() => ({ sessions: [{ ...record, ...stored }], storage: null }));
    fakeBackend({ "GET /sessions": read.route, "POST /sessions/20260302-093000/label": writes.route, "GET /models/engines": { engines: [] } });
    // Open, as the page's, so that a failed rename has it read the list again; the last case's closes.
    openScreen?.close();
    const screen = new SessionsScreen();
    openScreen = screen;
    screen.open();
    await screen.reloadList();
    return {
      writes,
      clicks: labels.map((label) => ({
        click: () => {
          screen.startRename(record);
          screen.renameText = label;
          return screen.commitRename();
        },
      })),
      shown: () => screen.sessions?.[0]?.label,
      held: () => stored.label,
      error: () => screen.listError,
      wanted: labels.at(-1),
      read: { run: () => screen.reloadList(), hold: read.holdNext },
    };
  };
}

function personRenames(names: string[]): Control["open"] {
  return async (accepted) => {
    const stored = { name: "Priya" };
    const writes = heldWrites(accepted, (body) => Object.assign(stored, body));
    const read = holdableRoute(() => ({ people: [{ id: "p-1", name: stored.name, samples: 4 }] }));
    fakeBackend({ "GET /people": read.route, "POST /people/p-1/rename": writes.route });
    const page = new PeopleStore();
    await page.load();
    return {
      writes,
      clicks: names.map((name) => ({
        click: () => {
          page.startRename({ id: "p-1", name: stored.name, samples: 4 });
          page.editName = name;
          return page.saveRename();
        },
      })),
      shown: () => page.people[0]?.name,
      held: () => stored.name,
      error: () => page.error,
      wanted: names.at(-1),
      read: { run: () => page.load(), hold: read.holdNext },
    };
  };
}

/** Keys saved (a text) and cleared (null), in order. */
function providerKeys(keys: (string | null)[]): Control["open"] {
  return async (accepted) => {
    const stored: { key: string | null } = { key: "sk-old" };
    const writes = heldWrites(accepted, (body) => (stored.key = (body as { api_key?: string } | null)?.api_key ?? null));
    const config = () => ({ provider: "anthropic", model: "claude-sonnet-4-6", api_key_present: stored.key !== null, api_key_source: "keychain" });
    const read = holdableRoute(config);
    fakeBackend({
      "GET /config/llm": read.route,
      "POST /config/llm/models": { ok: false, error: "offline" },
      "PUT /config/llm/key": writes.route,
      "DELETE /config/llm/key?provider=anthropic": () => writes.route(null),
    });
    const llm = new LlmSection(sectionHooks());
    await llm.load();
    return {
      writes,
      clicks: keys.map((key) => ({
        click: () => {
          if (key === null) return llm.clearKey();
          llm.apiKey = key;
          return llm.saveKey();
        },
      })),
      shown: () => llm.keyPresent,
      held: () => stored.key !== null,
      error: () => (/failed/.test(llm.keyStatus) ? llm.keyStatus : ""),
      wanted: keys.at(-1) !== null,
      read: { run: () => llm.load(), hold: read.holdNext },
    };
  };
}

function engineModels(tags: string[]): Control["open"] {
  return async (accepted) => {
    const stored = { model: "llama3.2:3b" };
    const writes = heldWrites(accepted, (body) => Object.assign(stored, body));
    const read = holdableRoute(() => ({ running: true, installed: true, models: ["llama3.2:3b", ...tags], active_model: stored.model }));
    fakeBackend({ "GET /engine/status": read.route, "POST /engine/select-model": writes.route });
    await EngineStore.refreshStatus();
    // As the page: a choice clears its error, and a refused one shows why.
    let error = "";
    const choose = async (tag: string) => {
      error = "";
      try {
        await EngineStore.selectModel(tag);
      } catch (failure) {
        error = (failure as Error).message;
      }
    };
    return {
      writes,
      clicks: tags.map((tag) => ({ click: () => choose(tag) })),
      shown: () => EngineStore.status?.active_model,
      held: () => stored.model,
      error: () => error,
      wanted: tags.at(-1),
      read: { run: () => EngineStore.refreshStatus(), hold: read.holdNext },
    };
  };
}

const refusal = (write: number) => `500 write ${write} refused`;
const onOff = (values: boolean[]) => values.map((on) => (on ? "on" : "off")).join(", ");

// A switch written at once sends a change made while its write is on its way only once that
// write has answered, together with any made after it: three changes make two writes at most.
const controls: Control[] = [
  // Live execution is on: the first click turns it off, the second back on.
  ...[[false, true], [false, true, false]].map((clicks) => ({
    control: `live execution ${onOff(clicks)}`,
    writes: 2,
    mayApplyAndFail: true as const,
    open: liveExecution(clicks),
    failed: refusal,
  })),
  ...(
    [
      [
        ["usageStatsEnabled", true],
        ["verbose", true],
      ],
      [
        ["usageStatsEnabled", true],
        ["usageStatsEnabled", false],
      ],
      [
        ["usageStatsEnabled", true],
        ["verbose", true],
        ["usageStatsEnabled", false],
      ],
    ] as [Toggle, boolean][][]
  ).map((clicks) => ({
    control: clicks.map(([name, on]) => `${name === "verbose" ? "verbose" : "usage statistics"} ${on ? "on" : "off"}`).join(", "),
    writes: 2,
    mayApplyAndFail: true as const,
    open: diagnostics(clicks),
    failed: refusal,
  })),
  ...[[true, false], [true, false, true]].map((clicks) => ({
    control: `standing consent ${onOff(clicks)}`,
    writes: 2,
    unread: true as const,
    mayApplyAndFail: true as const,
    open: standingConsent(clicks),
    failed: (write: number) => `Could not save consent preference: ${refusal(write)}`,
  })),
  // A mute asked for while one is on its way is ignored.
  ...[[true, false], [true, false, true]].map((clicks) => ({
    control: `microphone mute ${onOff(clicks)}`,
    writes: 1,
    mayApplyAndFail: true as const,
    open: micMute(clicks),
    failed: (write: number) => `Could not mute: ${refusal(write)}`,
  })),
  // Saves, moves and renames each write what they were made with.
  ...[["F9", "F10"], ["F9", "F10", "F11"]].map((chords) => ({
    control: `mute shortcut saved ${chords.join(", ")}`,
    writes: chords.length,
    open: shortcuts(chords),
    failed: refusal,
  })),
  ...[["app-1", "app-2"], ["app-1", "app-2", "app-3"]].map((ids) => ({
    control: `Microsoft app ${ids.join(", ")}`,
    writes: ids.length,
    open: microsoftSetup(ids),
    failed: refusal,
  })),
  // A to-do is pending, a session named "Release sync", a person "Priya": the second change
  // of each first pair goes back to that. Two changes may each be taken and fail their call.
  ...[["approved", "pending"], ["approved", "rejected"], ["approved", "rejected", "pending"]].map((statuses) => ({
    control: `to-do ${statuses.join(", ")}`,
    writes: statuses.length,
    mayApplyAndFail: statuses.length === 2 ? (true as const) : undefined,
    open: todoMoves(statuses),
    failed: (write: number) => `Could not change status: ${refusal(write)}`,
  })),
  ...[["Plan", "Release sync"], ["Plan", "Retro"], ["Plan", "Retro", "Wrap-up"]].map((labels) => ({
    control: `session named ${labels.join(", ")}`,
    writes: labels.length,
    mayApplyAndFail: labels.length === 2 ? (true as const) : undefined,
    open: sessionRenames(labels),
    failed: (write: number) => `Couldn't rename session: ${refusal(write)}`,
  })),
  ...[["Ana", "Priya"], ["Ana", "Bea"], ["Ana", "Bea", "Cleo"]].map((names) => ({
    control: `person named ${names.join(", ")}`,
    writes: names.length,
    // The person's last rename to answer says whether it failed; a read keeps that while the person is listed.
    lastOutcome: true as const,
    mayApplyAndFail: names.length === 2 ? (true as const) : undefined,
    open: personRenames(names),
    failed: refusal,
  })),
  ...[["sk-1", null], ["sk-1", "sk-2", null]].map((keys) => ({
    control: `provider key ${keys.map((key) => key ?? "cleared").join(", ")}`,
    writes: keys.length,
    lastOutcome: true as const,
    open: providerKeys(keys),
    failed: (write: number) => `${keys[write - 1] === null ? "Clear" : "Save"} failed: ${refusal(write)}`,
  })),
  ...[["qwen2.5", "gemma2"], ["qwen2.5", "gemma2", "phi3"]].map((tags) => ({
    control: `local model ${tags.join(", ")}`,
    writes: tags.length,
    open: engineModels(tags),
    failed: refusal,
  })),
];

const READS = { none: "no read", before: "a read answering first", during: "a read answering after one" } as const;

const APPLIED = "applied, then failed" as const;

/** Every mix of writes taken, refused and (when `outcomes` has it) taken with a failed call, by arrival. */
function mixes(writes: number, outcomes: readonly WriteOutcome[]): WriteOutcome[][] {
  return writes === 0 ? [[]] : mixes(writes - 1, outcomes).flatMap((mix) => outcomes.map((outcome) => [...mix, outcome]));
}

const writesWith = (accepted: WriteOutcome[], outcome: WriteOutcome) => accepted.flatMap((each, index) => (each === outcome ? [index + 1] : [])).join(" and ");

const refusedText = (accepted: WriteOutcome[]) =>
  (accepted.includes(false) ? `${writesWith(accepted, false)} refused` : "none refused") +
  (accepted.includes(APPLIED) ? `, ${writesWith(accepted, APPLIED)} ${APPLIED}` : "");

const cases = controls.flatMap((control) =>
  mixes(control.writes, control.mayApplyAndFail ? [true, false, APPLIED] : [true, false]).flatMap((accepted) =>
    // One write of a record is on its way at a time, so the order in which the backend handles
    // waiting writes is tried with taken and refused ones; a taken one that fails, in send order.
    (accepted.includes(APPLIED) ? HANDLINGS.slice(0, 1) : HANDLINGS).flatMap((handling) =>
      (control.unread ? (["none"] as const) : (Object.keys(READS) as (keyof typeof READS)[])).map((read) => ({
        ...control,
        accepted,
        handling,
        read,
        refused: refusedText(accepted),
        reading: READS[read],
      })),
    ),
  ),
);

describe("quick changes written at once, whatever the backend refuses and whatever order it handles them in", () => {
  it.each(cases)("$control; $refused; handled $handling; $reading", async ({ open, failed, lastOutcome, accepted, handling, read }) => {
    // A store of an earlier case never polls again.
    vi.useFakeTimers();
    const page = await open(accepted);
    // A read that left before the changes answers before any write; one that leaves after
    // them answers once a write has answered.
    const early = read === "before" ? page.read!.hold() : undefined;
    const reads = [read === "before" ? page.read!.run() : undefined];
    const clicks = page.clicks.map(({ click, shows }) => {
      const done = click();
      if (shows !== undefined) expect(page.shown()).toEqual(shows);
      return done;
    });
    early?.release();
    const late = read === "during" ? page.read!.hold() : undefined;
    reads.push(read === "during" ? page.read!.run() : undefined);
    await page.writes.handleUntil(Promise.allSettled(clicks), handling, () => late?.release());
    await Promise.all(reads);
    await settle();
    const answered = page.writes.answered();
    const failedCalls = answered.filter((write) => accepted[write] !== true);
    const shownFailure = lastOutcome ? answered.slice(-1).filter((write) => accepted[write] !== true) : failedCalls;
    const error = shownFailure.length > 0 ? failed(shownFailure.at(-1)! + 1) : "";
    expect({ shown: page.shown(), error: page.error() }).toEqual({ shown: page.held(), error });
    if (!answered.some((write) => accepted[write] === false)) expect(page.held()).toEqual(page.wanted);
    // A read afterwards shows the same, and leaves the error until the user acts again.
    if (page.read) {
      await page.read.run();
      expect({ shown: page.shown(), error: page.error() }).toEqual({ shown: page.held(), error });
    }
  });
});

// The AI Provider page's serial saves (a key saved or cleared, a local model chosen on the
// engine or with "Use"), with writes that the backend applies and whose call still fails, and
// with a click back to what the backend held before. Once every write has answered the page
// shows what the backend then holds (read again after a failure), with the last failure's
// error; and whatever failed, every choice was sent, so when the backend refused none (even
// with calls that failed after it took them) it holds the user's last choice.

/** "Use" on each installed model in turn, as the engine box does, through the settings. */
function useModels(tags: string[]): Control["open"] {
  return async (accepted) => {
    const stored = { provider: "ollama", managed_local: true, model: "llama3.2:3b", base_url: null, api_key_env: "", engine_context_length: 8192 };
    const writes = heldWrites(accepted, (body) => Object.assign(stored, { model: (body as { model: string }).model }));
    const read = holdableRoute(() => ({ ...stored }));
    fakeBackend({
      "GET /config/llm": read.route,
      "PUT /config/llm": (body) => void Object.assign(stored, body),
      "GET /engine/status": () => ({ running: true, installed: true, models: ["llama3.2:3b", ...tags], active_model: stored.model }),
      "POST /engine/select-model": writes.route,
    });
    const { createSettingsStore } = await import("./settings.svelte");
    const store = createSettingsStore((hooks) => ({ llm: new LlmSection(hooks) }), ["llm"], { llm: "AI Provider" });
    await store.load();
    return {
      writes,
      clicks: tags.map((tag) => ({ click: () => store.llm.useLocalModel(tag) })),
      shown: () => store.llm.model,
      held: () => stored.model,
      error: () => store.llm.localModelError,
      wanted: tags.at(-1),
      read: { run: () => store.load(), hold: read.holdNext },
    };
  };
}

const serialSaves: Control[] = [
  ...[[null], [null, "sk-1"], ["sk-1", null]].map((keys) => ({
    control: `provider key ${keys.map((key) => key ?? "cleared").join(", ")}`,
    writes: keys.length,
    lastOutcome: true as const,
    open: providerKeys(keys),
    failed: (write: number) => `${keys[write - 1] === null ? "Clear" : "Save"} failed: ${refusal(write)}`,
  })),
  ...[["qwen2.5"], ["qwen2.5", "llama3.2:3b"]].map((tags) => ({
    control: `local model ${tags.join(", ")}`,
    writes: tags.length,
    open: engineModels(tags),
    failed: refusal,
  })),
  ...[["qwen2.5"], ["qwen2.5", "llama3.2:3b"]].map((tags) => ({
    control: `Use ${tags.join(", ")}`,
    writes: tags.length,
    open: useModels(tags),
    failed: (write: number) => `Couldn't use ${tags[write - 1]}: ${refusal(write)}`,
  })),
];

const OUTCOMES: readonly WriteOutcome[] = [true, false, "applied, then failed"];

function outcomeMixes(writes: number): WriteOutcome[][] {
  return writes === 0 ? [[]] : outcomeMixes(writes - 1).flatMap((mix) => OUTCOMES.map((outcome) => [...mix, outcome]));
}

const outcomeText = (outcomes: WriteOutcome[]) => outcomes.map((outcome) => (outcome === true ? "taken" : outcome === false ? "refused" : outcome)).join(", ");

const serialCases = serialSaves.flatMap((control) =>
  outcomeMixes(control.writes).map((outcomes) => ({ ...control, outcomes, writes: outcomeText(outcomes) })),
);

describe("serial saves of the AI Provider page whose calls fail, applied or not", () => {
  it.each(serialCases)("$control; $writes", async ({ open, failed, lastOutcome, outcomes }) => {
    const page = await open(outcomes);
    const clicks = page.clicks.map(({ click }) => click());
    await page.writes.handleUntil(Promise.allSettled(clicks), "in send order");
    await vi.waitFor(() => expect(page.shown()).toEqual(page.held()));
    const answered = page.writes.answered();
    const failedCalls = answered.filter((write) => outcomes[write] !== true);
    const shownFailure = lastOutcome ? answered.slice(-1).filter((write) => outcomes[write] !== true) : failedCalls;
    expect(page.error()).toBe(shownFailure.length > 0 ? failed(shownFailure.at(-1)! + 1) : "");
    expect(page.writes.sent()).toBe(page.clicks.length);
    if (!outcomes.includes(false)) expect(page.held()).toEqual(page.wanted);
    // A read afterwards shows the same, and leaves the error.
    await page.read!.run();
    expect({ shown: page.shown(), error: page.error() }).toEqual({ shown: page.held(), error: shownFailure.length > 0 ? failed(shownFailure.at(-1)! + 1) : "" });
  });
});

describe("a refused model download", () => {
  const status = "GET /models/download/status?model=small.en&engine=whisper";

  it.each([
    { answers: "the status read first", readFirst: true },
    { answers: "the refusal first", readFirst: false },
  ])("keeps its error through a status read that left before it, answering $answers, until the user acts again", async ({ readFirst }) => {
    const read = holdableRoute(() => ({ status: "idle", cached: false, downloaded_mb: 0 }));
    const refusal = deferred<unknown>();
    const backend = fakeBackend({
      [status]: read.route,
      "GET /models/download/status?model=base.en&engine=whisper": { status: "idle", cached: false },
      "POST /models/download": () => refusal.promise,
    });
    vi.resetModules();
    const { StorageSection } = await import("../storage/storage-section.svelte");
    const storage = new StorageSection(sectionHooks());
    const held = read.holdNext();
    const reading = storage.checkModelDownload();
    const downloading = storage.downloadModel();
    await vi.waitFor(() => expect(backend.requests).toContain("POST /models/download"));
    const shown = () => [storage.modelDownload, storage.modelDownloadError];
    if (readFirst) {
      held.release();
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(shown()).toEqual(["downloading", ""]);
    }
    refusal.release(new HttpError(507, "disk full"));
    await downloading;
    if (!readFirst) held.release();
    await reading;
    expect(shown()).toEqual(["error", "507 disk full"]);
    // The read that may have missed the download was read again: the backend holds no error.
    expect(backend.requests.filter((request) => request === status)).toHaveLength(2);
    // Reads of the settings screen opened again leave the error too.
    await storage.checkModelDownload();
    expect(shown()).toEqual(["error", "507 disk full"]);
    // Choosing another model is acting again: its own state is shown.
    storage.whisperModel = "base.en";
    await storage.modelChosen();
    expect(shown()).toEqual(["idle", ""]);
  });

  it("a poll on its way when a later download is refused does not clear the error", async () => {
    vi.useFakeTimers();
    const poll = deferred<unknown>();
    let polls = 0;
    const backend = fakeBackend({
      "POST /models/download": { ok: true },
      [status]: () => ((polls += 1), polls === 1 ? poll.promise : { status: "idle", cached: false }),
    });
    vi.resetModules();
    const { StorageSection } = await import("../storage/storage-section.svelte");
    const storage = new StorageSection(sectionHooks());
    await storage.downloadModel();
    await vi.advanceTimersByTimeAsync(1500);
    expect(polls).toBe(1);
    // The backend lost the download (the screen opened again reads it as idle); the user
    // starts it again, and it is refused while the poll is still on its way.
    await storage.checkModelDownload();
    expect(storage.modelDownload).toBe("idle");
    backend.routes["POST /models/download"] = new HttpError(507, "disk full");
    await storage.downloadModel();
    poll.release({ status: "idle", cached: false });
    await vi.advanceTimersByTimeAsync(5000);
    expect([storage.modelDownload, storage.modelDownloadError, polls]).toEqual(["error", "507 disk full", 2]);
  });
});
