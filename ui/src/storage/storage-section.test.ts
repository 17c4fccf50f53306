import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBackend, holdableRoute, HttpError, type Route } from "../../tests/backend";
import { sectionHooks } from "../../tests/section-hooks";
import { removeFakeShell } from "../../tests/shell";
import { downloadButtonText } from "./models";
import { clampNumber, NUMBER_RULES, type NumberField } from "./numbers";

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
});

const hooks = sectionHooks();

async function freshSection(routes: Record<string, Route> = {}) {
  const backend = fakeBackend(routes);
  vi.resetModules();
  const { StorageSection } = await import("./storage-section.svelte");
  return { backend, storage: new StorageSection(hooks) };
}

type StorageSectionType = Awaited<ReturnType<typeof freshSection>>["storage"];

const status = (model: string, engine: string) => `GET /models/download/status?model=${encodeURIComponent(model)}&engine=${engine}`;

describe("number fields before they are saved", () => {
  it.each<[NumberField, unknown, number]>([
    ["workingHoursStart", 30, 23],
    ["workingHoursStart", Number.NaN, 0],
    ["workingHoursEnd", -4, 0],
    ["workingHoursEnd", 18, 18],
    ["autoBriefingIntervalHours", 0, 1],
    ["autoBriefingIntervalHours", Number.NaN, 1],
    ["autoBriefingIntervalHours", 99, 24],
    ["autoBriefingIntervalHours", 2.6, 3],
    ["diarizationMaxSpeakers", -3, 0],
    ["diarizationMaxSpeakers", 50, 20],
    ["trashRetentionDays", -1, 0],
    ["trashRetentionDays", Number.NaN, 0],
    ["summaryMaxTokens", 0, 1200],
    ["summaryMaxTokens", Number.NaN, 1200],
    ["summaryMaxTokens", 20, 128],
    ["summaryMaxTokens", 100000, 8192],
    ["askMaxTokens", 0, 1000],
    ["askMaxTokens", "600", 1000],
    ["silenceGapMinutes", 0, 5],
    ["silenceGapMinutes", -2, 0.1],
    ["silenceGapMinutes", 2.5, 2.5],
    ["maxBlockMinutes", Number.NaN, 60],
    ["maxBlockMinutes", 0.2, 0.5],
  ])("%s %s is saved as %s", async (field, typed, saved) => {
    expect(clampNumber(typed, NUMBER_RULES[field])).toBe(saved);
    const { storage } = await freshSection();
    (storage as unknown as Record<string, unknown>)[field] = typed;
    const wire = Object.values(storage.body());
    expect(wire).toContain(saved);
  });
});

describe("storage settings load and save", () => {
  it.each([
    { name: "without an engine", reply: {}, engine: "whisper", model: "small.en" },
    { name: "with an empty whisper model", reply: { whisper_model: "" }, engine: "whisper", model: "small.en" },
    {
      name: "on parakeet",
      reply: { stt_engine: "parakeet", parakeet_model: "mlx-community/parakeet-tdt-0.6b-v2" },
      engine: "parakeet",
      model: "mlx-community/parakeet-tdt-0.6b-v2",
    },
  ])("reads a reply $name", async ({ reply, engine, model }) => {
    const { storage } = await freshSection({ "GET /config/storage": reply });
    await storage.load();
    expect([storage.sttEngine, storage.activeModel]).toEqual([engine, model]);
  });

  it("takes the defaults for what the reply leaves out and sends the twenty editable fields in order", async () => {
    const { backend, storage } = await freshSection({ "GET /config/storage": { save_transcripts: 1, diarization_embedding_models: { a: "A" } }, "PUT /config/storage": { ok: true } });
    await storage.load();
    expect(storage.saveTranscripts).toBe(true);
    expect(storage.diarizationAvailable).toEqual({ ok: false });
    await storage.save();
    const body = backend.bodies("PUT /config/storage")[0] as Record<string, unknown>;
    expect(Object.keys(body)).toEqual([
      "save_transcripts", "save_recordings", "auto_summarize_sessions", "auto_record_calendar", "diarization_enabled",
      "diarization_auto", "diarization_max_speakers", "diarization_embedding_model", "working_hours_start", "working_hours_end",
      "auto_briefing_enabled", "auto_briefing_interval_hours", "session_summary_max_tokens", "session_ask_max_tokens",
      "recording_silence_gap_minutes", "recording_max_block_minutes", "trash_retention_days", "whisper_model", "stt_engine",
      "parakeet_model",
    ]);
    expect(body).toMatchObject({ working_hours_start: 9, working_hours_end: 17, trash_retention_days: 30, diarization_embedding_model: "titanet_en" });
  });

  it("keeps the engine list when it cannot be read, and offers the fallback while it is empty", async () => {
    const { backend, storage } = await freshSection({ "GET /models/engines": { engines: [{ id: "parakeet", label: "P", available: true }] } });
    await storage.loadEngines();
    expect(storage.offeredEngines.map((engine) => engine.id)).toEqual(["parakeet"]);
    backend.routes["GET /models/engines"] = new HttpError(500, "down");
    await storage.loadEngines();
    expect(storage.offeredEngines.map((engine) => engine.id)).toEqual(["parakeet"]);
    const { storage: empty } = await freshSection({ "GET /models/engines": new HttpError(500, "down") });
    await empty.loadEngines();
    expect(empty.offeredEngines.map((engine) => engine.label)).toEqual(["Whisper (faster-whisper)"]);
  });
});

describe("model download", () => {
  it.each([
    { reply: { status: "idle", cached: false, downloaded_mb: 0 }, state: "idle", error: "" },
    { reply: { status: "done", cached: true, downloaded_mb: 466 }, state: "cached", error: "" },
    { reply: { status: "error", cached: false, error: "disk full" }, state: "error", error: "disk full" },
    { reply: new HttpError(500, "down"), state: "unknown", error: "" },
  ])("reads status $reply.status", async ({ reply, state, error }) => {
    const { storage } = await freshSection({ [status("small.en", "whisper")]: reply });
    await storage.checkModelDownload();
    expect([storage.modelDownload, storage.modelDownloadError]).toEqual([state, error]);
  });

  it("polls every 1500 ms through failed reads until the model is cached", async () => {
    vi.useFakeTimers();
    const replies: Route[] = [
      { status: "downloading", cached: false, downloaded_mb: 10.4 },
      new HttpError(503, "busy"),
      { status: "downloading", cached: false, downloaded_mb: 200 },
      { status: "done", cached: true, downloaded_mb: 466 },
    ];
    const { backend, storage } = await freshSection({
      "POST /models/download": { ok: true },
      [status("small.en", "whisper")]: () => replies.shift() ?? { status: "done", cached: true },
    });
    await storage.downloadModel();
    expect(backend.bodies("POST /models/download")).toEqual([{ model: "small.en", engine: "whisper" }]);
    await vi.advanceTimersByTimeAsync(1500);
    expect([storage.modelDownload, downloadButtonText(storage.modelDownload, storage.modelDownloadMb)]).toEqual(["downloading", "Downloading… 10 MB"]);
    await vi.advanceTimersByTimeAsync(3000);
    expect(storage.modelDownloadMb).toBe(200);
    await vi.advanceTimersByTimeAsync(1500);
    expect(storage.modelDownload).toBe("cached");
    await vi.advanceTimersByTimeAsync(6000);
    expect(backend.requests.filter((request) => request.startsWith("GET /models/download/status"))).toHaveLength(4);
  });

  it("stops polling when the store is disposed, and shows a refused download as an error to retry", async () => {
    vi.useFakeTimers();
    const { backend, storage } = await freshSection({
      "POST /models/download": new HttpError(507, "no space left"),
      [status("small.en", "whisper")]: { status: "downloading", downloaded_mb: 0 },
    });
    await storage.checkModelDownload();
    storage.dispose();
    await vi.advanceTimersByTimeAsync(5000);
    expect(backend.requests.filter((request) => request.startsWith("GET /models/download/status"))).toHaveLength(1);
    await storage.downloadModel();
    expect([storage.modelDownload, storage.modelDownloadError]).toEqual(["error", "507 no space left"]);
    expect(downloadButtonText("error", null)).toBe("Retry download");
    expect(downloadButtonText("downloading", 0)).toBe("Downloading…");
  });

  it.each([
    { name: "the first status read", inFlight: 1, start: (storage: StorageSectionType) => storage.checkModelDownload() },
    { name: "a poll's read", inFlight: 2, start: (storage: StorageSectionType) => storage.checkModelDownload() },
    { name: "the download request", inFlight: 0, start: (storage: StorageSectionType) => storage.downloadModel() },
  ])("closing the screen while $name is in flight stops the poll", async ({ inFlight, start }) => {
    vi.useFakeTimers();
    const { deferred } = await import("../../tests/backend");
    const held = deferred();
    let reads = 0;
    const { backend, storage } = await freshSection({
      "POST /models/download": () => (inFlight === 0 ? held.promise : { ok: true }),
      [status("small.en", "whisper")]: () => {
        reads += 1;
        return reads === inFlight ? held.promise : { status: "downloading", downloaded_mb: 5 };
      },
    });
    const started = start(storage);
    await vi.advanceTimersByTimeAsync(1500 * Math.max(0, inFlight - 1));
    await vi.waitFor(() => expect(backend.requests.length).toBe(Math.max(1, inFlight)));
    storage.dispose();
    held.release({ status: "downloading", downloaded_mb: 6, ok: true });
    await started;
    const before = backend.requests.length;
    await vi.advanceTimersByTimeAsync(15_000);
    expect(backend.requests.length).toBe(before);
  });

  // Each row holds back the reply of `read` (started first), runs `change`, then lets the reply
  // arrive: what the page shows is the backend's state after the change.
  it.each([
    {
      name: "a status read that left before the download started",
      read: (storage: StorageSectionType) => storage.checkModelDownload(),
      change: (storage: StorageSectionType) => storage.downloadModel(),
      shown: (storage: StorageSectionType) => storage.modelDownload,
      value: "downloading",
      holdsConfig: false,
    },
    {
      name: "a status read for the model chosen before",
      read: (storage: StorageSectionType) => storage.checkModelDownload(),
      change: (storage: StorageSectionType) => ((storage.whisperModel = "base.en"), storage.checkModelDownload()),
      shown: (storage: StorageSectionType) => storage.modelDownload,
      value: "cached",
      holdsConfig: false,
    },
    {
      name: "a settings read that left before the speaker models were downloaded",
      read: (storage: StorageSectionType) => storage.load(),
      change: (storage: StorageSectionType) => storage.downloadDiarizationModels(),
      shown: (storage: StorageSectionType) => storage.diarizationAvailable.models_ready,
      value: true,
      holdsConfig: true,
    },
  ])("$name never replaces the newer state", async ({ read, change, shown, value, holdsConfig }) => {
    vi.useFakeTimers();
    const backend = { downloading: false, speakerModels: false };
    const config = holdableRoute(() => ({ diarization_available: { ok: true, models_ready: backend.speakerModels } }));
    const smallStatus = holdableRoute(() => ({ status: backend.downloading ? "downloading" : "idle", cached: false }));
    const { storage } = await freshSection({
      "GET /config/storage": config.route,
      [status("small.en", "whisper")]: smallStatus.route,
      [status("base.en", "whisper")]: { status: "done", cached: true },
      "POST /models/download": () => ((backend.downloading = true), { ok: true }),
      "POST /diarization/models/download": () => ((backend.speakerModels = true), { status: "done" }),
    });
    const held = (holdsConfig ? config : smallStatus).holdNext();
    const reading = read(storage);
    await change(storage);
    held.release();
    await reading;
    expect(shown(storage)).toBe(value);
  });

  // A download's outcome is about the model it downloads: a refusal that arrives once another
  // model has been chosen leaves that model's own state shown.
  it("a download refused after another model was chosen leaves that model's state", async () => {
    const { deferred } = await import("../../tests/backend");
    const download = deferred();
    const { backend, storage } = await freshSection({
      "POST /models/download": () => download.promise,
      [status("small.en", "whisper")]: { status: "idle", cached: false },
      [status("base.en", "whisper")]: { status: "done", cached: true },
    });
    const downloading = storage.downloadModel();
    await vi.waitFor(() => expect(backend.requests).toContain("POST /models/download"));
    storage.whisperModel = "base.en";
    // The chosen model's read waits for the download on its way.
    const chosen = storage.modelChosen();
    download.release(new HttpError(507, "disk full"));
    await Promise.all([downloading, chosen]);
    expect([storage.modelDownload, storage.modelDownloadError]).toEqual(["cached", ""]);
    // Chosen again, the first model shows its own state, not the refusal's.
    storage.whisperModel = "small.en";
    await storage.modelChosen();
    expect([storage.modelDownload, storage.modelDownloadError]).toEqual(["idle", ""]);
  });

  it("downloads the speaker models once at a time and marks them ready, keeping the rest", async () => {
    const { backend, storage } = await freshSection({ "POST /diarization/models/download": { status: "done" } });
    storage.diarizationAvailable = { ok: true, reason: "", models_ready: false };
    await Promise.all([storage.downloadDiarizationModels(), storage.downloadDiarizationModels()]);
    expect(backend.requests.filter((request) => request === "POST /diarization/models/download")).toHaveLength(1);
    expect(storage.diarizationAvailable).toEqual({ ok: true, reason: "", models_ready: true });
    backend.routes["POST /diarization/models/download"] = new HttpError(502, "no network");
    storage.diarizationAvailable = { ok: true, models_ready: false };
    await storage.downloadDiarizationModels();
    expect([storage.diarizationDownloadError, storage.diarizationDownloading, storage.diarizationAvailable.models_ready]).toEqual([
      "502 no network",
      false,
      false,
    ]);
  });
});
