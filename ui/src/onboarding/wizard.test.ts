import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBackend, HttpError, type Route } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
  localStorage.clear();
});

const RUNNING = { running: true, installed: true, models: ["llama3.2:3b"], active_model: "" };

async function setup(routes: Record<string, Route> = {}, commands = {}) {
  const backend = fakeBackend(
    {
      "GET /engine/status": RUNNING,
      "GET /engine/recommend": { recommended: "qwen2.5:3b", ram_bytes: 16 * 1024 ** 3 },
      "POST /engine/select-model": { ok: true },
      "POST /engine/pull": { ok: true },
      "GET /engine/pull/status": { percent: 100, status: "success", done: true },
      "POST /config/llm/test": { ok: true, model: "m", ms: 420, sample: "Hello" },
      "POST /config/onboarding/complete": { ok: true },
      ...routes,
    },
    { start_engine: () => ({ host: "127.0.0.1", port: 4100 }), ...commands },
  );
  vi.resetModules();
  const wizard = await import("./wizard.svelte");
  const { EngineStore } = await import("../engine/engine.svelte");
  const { OnboardingStore } = await import("./onboarding.svelte");
  return { ...wizard, flow: new wizard.WizardFlow(), backend, EngineStore, OnboardingStore };
}

describe("first-run wizard", () => {
  it.each([
    { name: "takes the recommended model", reply: { recommended: "qwen2.5:3b", ram_bytes: 8e9 }, model: "qwen2.5:3b" },
    { name: "falls back to the default when recommend fails", reply: new HttpError(500, "no"), model: "llama3.2:3b" },
  ])("Begin $name", async ({ reply, model }) => {
    const { flow } = await setup({ "GET /engine/recommend": reply });
    await flow.begin();
    expect([flow.step, flow.model]).toEqual(["model", model]);
  });

  it.each([
    { name: "a bare tag whose latest version is installed skips the download", installed: ["mistral:latest"], model: "mistral", pulls: 0 },
    { name: "a bare tag with only another version installed downloads", installed: ["llama3.2:3b"], model: "llama3.2", pulls: 1 },
    { name: "an installed tag skips the download", installed: ["llama3.2:3b"], model: "llama3.2:3b", pulls: 0 },
  ])("$name", async ({ installed, model, pulls }) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { flow, backend } = await setup({ "GET /engine/status": { ...RUNNING, models: installed } });
    flow.model = model;
    await flow.setUp();
    expect(flow.step).toBe("done");
    expect(backend.bodies("POST /engine/pull").length).toBe(pulls);
    expect(backend.bodies("POST /engine/select-model")).toEqual([{ model }]);
  });

  it("walks install, download and verify in order, selecting the model only once downloaded", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { deferred } = await import("../../tests/backend");
    const test = deferred();
    let installed = false;
    const { flow, backend } = await setup({
      "GET /engine/status": () => ({ running: installed, installed, models: [], active_model: "" }),
      "POST /engine/install": () => {
        installed = true;
        return { ok: true };
      },
      "GET /engine/install/status": { percent: 100, done: true, installed: true },
      "POST /config/llm/test": () => test.promise,
    });
    const steps: string[] = [];
    flow.model = "gemma2:2b";
    const run = flow.setUp();
    for (let i = 0; i < 40 && !["done", "error"].includes(flow.step); i += 1) {
      if (steps.at(-1) !== flow.step) steps.push(flow.step);
      if (flow.step === "verify") test.release({ ok: true, model: "gemma2:2b", ms: 420 });
      await vi.advanceTimersByTimeAsync(100);
    }
    await run;
    steps.push(flow.step);
    expect(steps.filter((step) => step !== "welcome")).toEqual(["install", "download", "verify", "done"]);
    const order = backend.requests.filter((r) => ["POST /engine/pull", "POST /engine/select-model", "POST /config/llm/test"].includes(r));
    expect(order).toEqual(["POST /engine/pull", "POST /engine/select-model", "POST /config/llm/test"]);
    expect([flow.testMs, flow.busy]).toEqual([420, false]);
  });

  it("a cloud key chosen while the model downloads leaves the settings alone once the download ends", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { deferred } = await import("../../tests/backend");
    const pull = deferred();
    const { flow, backend } = await setup({
      "GET /engine/status": { ...RUNNING, models: [] },
      "GET /engine/pull/status": () => pull.promise,
    });
    flow.model = "phi3:mini";
    const run = flow.setUp();
    await vi.waitFor(() => expect(flow.step).toBe("download"));
    await flow.useCloudKey();
    pull.release({ percent: 100, status: "success", done: true });
    await run;
    expect(backend.requests).not.toContain("POST /engine/select-model");
    expect(backend.requests).not.toContain("POST /config/llm/test");
  });

  it("a cloud key chosen during the install starts no engine, download or test once the install ends", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { deferred } = await import("../../tests/backend");
    const install = deferred();
    const startEngine = vi.fn(() => ({ host: "127.0.0.1", port: 4100 }));
    const { flow, backend } = await setup(
      {
        "GET /engine/status": { running: false, installed: false, models: [], active_model: "" },
        "POST /engine/install": { ok: true },
        "GET /engine/install/status": () => install.promise,
      },
      { start_engine: startEngine },
    );
    flow.model = "phi3:mini";
    const run = flow.setUp();
    await vi.waitFor(() => expect(backend.requests).toContain("GET /engine/install/status"));
    expect(flow.step).toBe("install");
    await flow.useCloudKey();
    const statusReads = backend.requests.filter((r) => r === "GET /engine/status").length;
    install.release({ percent: 100, done: true, installed: true });
    await run;
    expect(startEngine).not.toHaveBeenCalled();
    expect(backend.requests).not.toContain("POST /engine/pull");
    expect(backend.requests).not.toContain("POST /engine/select-model");
    // no wait for an engine that was never started: at most the install's own closing read
    expect(backend.requests.filter((r) => r === "GET /engine/status").length).toBeLessThanOrEqual(statusReads + 1);
  });

  it("a cancelled download goes back to the model choice without an error, selecting nothing", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { flow, backend } = await setup({
      "GET /engine/status": { ...RUNNING, models: [] },
      "GET /engine/pull/status": { percent: 20, status: "cancelled", done: true, cancelled: true },
    });
    flow.model = "phi3:mini";
    await flow.setUp();
    expect([flow.step, flow.errorText]).toEqual(["model", ""]);
    expect(backend.requests).not.toContain("POST /engine/select-model");
  });

  it.each([
    {
      name: "install fails",
      routes: {
        "GET /engine/status": { running: false, installed: false, models: [], active_model: "" },
        "POST /engine/install": new HttpError(500, "no space left"),
      },
      error: "500 no space left",
    },
    {
      name: "the download reports an error",
      routes: { "GET /engine/status": { ...RUNNING, models: [] }, "GET /engine/pull/status": { done: true, error: "pull model manifest: file does not exist" } },
      error: "pull model manifest: file does not exist",
    },
    { name: "selecting fails", routes: { "POST /engine/select-model": new HttpError(400, "bad tag") }, error: "400 bad tag" },
    { name: "the test says no", routes: { "POST /config/llm/test": { ok: false } }, error: "the model didn't respond to a test prompt" },
    { name: "the test explains", routes: { "POST /config/llm/test": { ok: false, error: "model too big" } }, error: "model too big" },
    { name: "the test call fails", routes: { "POST /config/llm/test": new HttpError(502, "gateway") }, error: "502 gateway" },
  ] as { name: string; routes: Record<string, Route>; error: string }[])("shows the error step when $name", async ({ routes, error }) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { flow } = await setup(routes);
    flow.model = "llama3.2:3b";
    await flow.setUp();
    expect([flow.step, flow.errorText]).toEqual(["error", error]);
    flow.tryAgain();
    expect([flow.step, flow.model]).toEqual(["model", "llama3.2:3b"]);
  });

  it("the model set up is the AI Provider page's newest choice: an older edit whose save failed is never written back", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const held: Record<string, unknown> = { provider: "anthropic", model: "claude-sonnet-4-6", base_url: null, api_key_env: "ANTHROPIC_API_KEY", engine_context_length: 8192, managed_local: false };
    let refusing = true;
    const { flow } = await setup({
      "GET /config/llm": () => ({ ...held }),
      "PUT /config/llm": (body) => (refusing ? new HttpError(503, "keyring locked") : void Object.assign(held, body)),
      "POST /engine/select-model": (body) => void Object.assign(held, { provider: "ollama", managed_local: true, model: (body as { model: string }).model, api_key_env: "" }),
      "POST /config/llm/models": { ok: false },
    });
    const { SettingsStore } = await import("../settings/settings.svelte");
    await SettingsStore.load();
    SettingsStore.llm.model = "claude-opus-4";
    await SettingsStore.saveAll();
    refusing = false;
    flow.model = "llama3.2:3b";
    await flow.setUp();
    await flow.finish();
    expect([SettingsStore.llm.provider, SettingsStore.llm.model]).toEqual(["local", "llama3.2:3b"]);
    await SettingsStore.saveAll();
    expect([held.provider, held.managed_local, held.model]).toEqual(["ollama", true, "llama3.2:3b"]);
  });

  it("the engine that won't start shows the shell's text", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { flow } = await setup(
      { "GET /engine/status": { running: false, installed: true, models: [], active_model: "" } },
      {
        start_engine: () => {
          throw "the built-in AI engine binary was not found";
        },
      },
    );
    flow.model = "llama3.2:3b";
    const run = flow.setUp();
    await vi.advanceTimersByTimeAsync(31_000);
    await run;
    expect([flow.step, flow.errorText]).toEqual(["error", "the built-in AI engine binary was not found"]);
  });

  it.each([
    { mb: null, percent: null },
    { mb: 0, percent: 0 },
    { mb: 233, percent: 50 },
    { mb: 465, percent: 99 },
    { mb: 466, percent: 99 },
    { mb: 900, percent: 99 },
  ])("$mb MB loaded shows $percent %", async ({ mb, percent }) => {
    const { flow } = await setup();
    flow.loadedMb = mb;
    expect(flow.loadPercent).toBe(percent);
  });

  it("Skip for now reads the settings again and completes the set-up", async () => {
    const { flow, backend, OnboardingStore } = await setup({ "GET /config/llm": { provider: "ollama", managed_local: true, model: "x" } });
    OnboardingStore.needed = true;
    await flow.finish();
    expect(OnboardingStore.needed).toBe(false);
    expect(backend.requests).toContain("POST /config/onboarding/complete");
    expect(backend.requests.indexOf("GET /config/llm")).toBeLessThan(backend.requests.indexOf("POST /config/onboarding/complete"));
    expect(backend.requests).not.toContain("POST /models/download");
  });

  it.each([
    {
      name: "loads the speech model, then finishes",
      statuses: [{ downloaded_mb: 100 }, { downloaded_mb: 300 }, { downloaded_mb: 466, status: "done" }],
      needed: false,
      error: "",
    },
    { name: "shows the backend's error and stays", statuses: [{ downloaded_mb: 10 }, { error: "disk full" }], needed: true, error: "disk full" },
    { name: "a failed read ends the wait", statuses: [new HttpError(500, "gone")], needed: true, error: "500 gone" },
  ])("Load now $name", async ({ statuses, needed, error }) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let index = 0;
    const { flow, backend, OnboardingStore } = await setup({
      "POST /engine/warm": { ok: true },
      "POST /models/download": { ok: true },
      "GET /models/download/status?model=small.en&engine=whisper": () => statuses[Math.min(index++, statuses.length - 1)],
    });
    OnboardingStore.needed = true;
    await flow.preload();
    expect(backend.bodies("POST /models/download")).toEqual([{ model: "small.en", engine: "whisper" }]);
    expect(backend.requests).toContain("POST /engine/warm");
    expect([OnboardingStore.needed, flow.loadError, flow.loadState]).toEqual([needed, error, needed ? "idle" : "loading"]);
  });
});

describe("speech-model preload", () => {
  it("settles when the wizard closes while the model loads, and reads no more", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { flow, backend, OnboardingStore, PRELOAD_POLL_MS } = await setup({
      "POST /engine/warm": { ok: true },
      "POST /models/download": { ok: true },
      "GET /models/download/status?model=small.en&engine=whisper": () => ({ status: "downloading", downloaded_mb: 10 }),
    });
    OnboardingStore.needed = true;
    const loading = flow.preload();
    await vi.waitFor(() => expect(flow.loadedMb).toBe(10));
    flow.dispose();
    await loading;
    const reads = backend.requests.length;
    await vi.advanceTimersByTimeAsync(PRELOAD_POLL_MS * 5);
    expect(backend.requests.length).toBe(reads);
    expect([flow.loadState, OnboardingStore.needed]).toEqual(["idle", true]);
    expect(backend.requests).not.toContain("POST /config/onboarding/complete");
  });
});

describe("save notice", () => {
  it.each([
    { name: "opens once when nothing is kept", storage: { save_transcripts: false, save_recordings: false }, first: true },
    { name: "stays shut when transcripts are kept", storage: { save_transcripts: true, save_recordings: false }, first: false },
    { name: "stays shut when the read fails", storage: new HttpError(500, "x"), first: false },
  ])("$name", async ({ storage, first }) => {
    const { backend } = await setup({ "GET /config/storage": storage });
    const { saveNoticeDue, SAVE_NOTICE_KEY } = await import("./save-notice");
    await expect(saveNoticeDue()).resolves.toBe(first);
    expect(localStorage.getItem(SAVE_NOTICE_KEY)).toBe("1");
    await expect(saveNoticeDue()).resolves.toBe(false);
    expect(backend.requests.filter((r) => r === "GET /config/storage").length).toBe(1);
  });

  it.each([
    { name: "wizard completed in this page", sequence: [[false, false], [true, true], [false, true]], closed: [false, false, true] },
    { name: "wizard never needed", sequence: [[false, false], [false, true]], closed: [false, false] },
  ] as { name: string; sequence: [boolean, boolean][]; closed: boolean[] }[])("close watch: $name", async ({ sequence, closed }) => {
    const { WizardCloseWatch } = await import("./save-notice");
    const watch = new WizardCloseWatch();
    expect(sequence.map(([needed, loaded]) => watch.closed(needed, loaded))).toEqual(closed);
  });
});
