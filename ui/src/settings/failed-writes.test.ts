import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeBackend, holdableRoute, HttpError, type Route } from "../../tests/backend";
import { sectionHooks } from "../../tests/section-hooks";
import { removeFakeShell } from "../../tests/shell";

// Settings that the pages write as soon as the user changes them, clicked twice before
// either write has answered, with writes refused and replies given in either order: the
// page ends on what the backend holds, with the last failure's error shown, and a read
// that answers meanwhile or afterwards changes neither.

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
});

type Fields = Record<string, unknown>;

/**
 * Writes the backend takes (or refuses, as `accepted` says) in the order they arrive,
 * each reply held until the test answers it.
 */
function heldWrites(accepted: readonly boolean[], take: (body: Fields) => void) {
  const replies: (() => void)[] = [];
  return {
    route: (body: unknown) => {
      const index = replies.length;
      const ok = accepted[index] === true;
      if (ok) take(body as Fields);
      const reply = deferred<unknown>();
      replies.push(() => reply.release(ok ? null : new HttpError(500, `write ${index + 1} refused`)));
      return reply.promise;
    },
    sent: () => replies.length,
    answer: (index: number) => replies[index]!(),
  };
}

interface Page {
  writes: ReturnType<typeof heldWrites>;
  /** Both clicks, in order. */
  clicks: (() => Promise<void>)[];
  /** What the page shows of the settings clicked, and what the backend holds of them. */
  shown(): unknown;
  held(): unknown;
  error(): string;
  /** The page's read of the settings, if it reads them again; `holdRead` keeps its next reply back. */
  read(): Promise<void>;
  holdRead(): { release(): void };
}

/** A backend holding `stored` under GET `path`, with `writes` as its PUT. */
function settingsBackend(path: string, stored: Fields, writes: ReturnType<typeof heldWrites>, routes: Record<string, Route> = {}) {
  const read = holdableRoute(() => ({ ...stored }));
  fakeBackend({ ...routes, [`GET ${path}`]: read.route, [`PUT ${path}`]: writes.route });
  return read;
}

async function liveExecution(accepted: readonly boolean[]): Promise<Page> {
  const stored: Fields = { dry_run: false };
  const writes = heldWrites(accepted, (body) => Object.assign(stored, body));
  const read = settingsBackend("/config/execution", stored, writes);
  vi.resetModules();
  const { ExecutionSection } = await import("../tasks/execution-section.svelte");
  const section = new ExecutionSection(sectionHooks());
  await section.load();
  const mode = (live: boolean) => (live ? "live" : "preview only");
  return {
    writes,
    clicks: [() => section.setLiveExecution(false), () => section.setLiveExecution(true)],
    shown: () => mode(section.liveExecution),
    held: () => mode(stored.dry_run !== true),
    error: () => section.executionError,
    read: () => section.load(),
    holdRead: () => read.holdNext(),
  };
}

async function diagnostics(accepted: readonly boolean[], clicks: [string, boolean][]): Promise<Page> {
  const stored: Fields = { usage_stats_enabled: false, crash_prompt_enabled: true, verbose: false, retention_days: 30 };
  const writes = heldWrites(accepted, (body) => Object.assign(stored, body));
  const read = settingsBackend("/config/diagnostics", stored, writes);
  vi.resetModules();
  const { DiagnosticsStore } = await import("../diagnostics/diagnostics.svelte");
  await DiagnosticsStore.load();
  return {
    writes,
    clicks: clicks.map(([name, on]) => () => DiagnosticsStore.changeSetting(name as "usageStatsEnabled" | "verbose", on)),
    shown: () => ({ usage: DiagnosticsStore.usageStatsEnabled, verbose: DiagnosticsStore.verbose }),
    held: () => ({ usage: stored.usage_stats_enabled, verbose: stored.verbose }),
    error: () => DiagnosticsStore.saveError,
    read: () => DiagnosticsStore.load(),
    holdRead: () => read.holdNext(),
  };
}

async function standingConsent(accepted: readonly boolean[]): Promise<Page> {
  const stored: Fields = { others_dont_ask: false };
  const writes = heldWrites(accepted, (body) => Object.assign(stored, body));
  settingsBackend("/config/consent", stored, writes);
  vi.resetModules();
  const { RecordingStore } = await import("../recording/recording.svelte");
  return {
    writes,
    clicks: [() => RecordingStore.setConsentDontAsk(true), () => RecordingStore.setConsentDontAsk(false)],
    shown: () => RecordingStore.consentDontAsk,
    held: () => stored.others_dont_ask,
    error: () => RecordingStore.note,
    // The recorder reads the setting once, when it starts (not here).
    read: async () => {},
    holdRead: () => ({ release: () => {} }),
  };
}

const pages: { page: string; open(accepted: readonly boolean[]): Promise<Page>; error(write: number): string; readsAgain?: false }[] = [
  { page: "Tasks, live execution switched off and on", open: liveExecution, error: (write) => `500 write ${write} refused` },
  {
    page: "Logs & Diagnostics, usage statistics on, then verbose on",
    open: (accepted) => diagnostics(accepted, [["usageStatsEnabled", true], ["verbose", true]]),
    error: (write) => `500 write ${write} refused`,
  },
  {
    page: "Logs & Diagnostics, usage statistics on and off again",
    open: (accepted) => diagnostics(accepted, [["usageStatsEnabled", true], ["usageStatsEnabled", false]]),
    error: (write) => `500 write ${write} refused`,
  },
  {
    page: "Recording & Storage, the consent reminder's standing consent on and off",
    open: standingConsent,
    readsAgain: false,
    error: (write) => `Could not save consent preference: 500 write ${write} refused`,
  },
];

// Which of the two writes the backend takes, and the order their replies arrive in.
const outcomes = [
  { writes: "both refused", accepted: [false, false], order: [0, 1] },
  { writes: "both refused", accepted: [false, false], order: [1, 0] },
  { writes: "the first refused", accepted: [false, true], order: [0, 1] },
  { writes: "the first refused", accepted: [false, true], order: [1, 0] },
  { writes: "the second refused", accepted: [true, false], order: [0, 1] },
  { writes: "the second refused", accepted: [true, false], order: [1, 0] },
];

const cases = pages.flatMap((page) =>
  outcomes.flatMap((outcome) =>
    (page.readsAgain === false ? [false] : [false, true]).map((readOnItsWay) => ({
      ...page,
      ...outcome,
      readOnItsWay,
      answers: outcome.order[0] === 0 ? "in order" : "the second first",
      read: readOnItsWay ? "with a read on its way" : "with no read",
    })),
  ),
);

describe("two quick changes written at once, a write refused", () => {
  it.each(cases)("$page, $writes, answered $answers $read: the backend's value and the error", async ({ open, error, accepted, order, readOnItsWay }) => {
    const page = await open(accepted);
    const before = page.held();
    // A read that left before the clicks answers before either write.
    const held = readOnItsWay ? page.holdRead() : undefined;
    const reading = readOnItsWay ? page.read() : Promise.resolve();
    const writes = page.clicks.map((click) => click());
    held?.release();
    await vi.waitFor(() => expect(page.writes.sent()).toBe(2));
    for (const write of order) {
      page.writes.answer(write);
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    await Promise.all([...writes, reading]);
    // The error of the refused write that answered last.
    const lastRefused = [...order].reverse().find((write) => !accepted[write])!;
    expect([page.shown(), page.error()]).toEqual([page.held(), error(lastRefused + 1)]);
    // When both were refused the backend holds what it held before the clicks.
    if (!accepted.includes(true)) expect(page.held()).toEqual(before);
    // A read afterwards shows the same, and leaves the error until the user acts again.
    await page.read();
    expect([page.shown(), page.error()]).toEqual([page.held(), error(lastRefused + 1)]);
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
