import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBackend, holdableRoute, HttpError, type Route } from "../../tests/backend";
import { removeFakeShell, type CommandHandler } from "../../tests/shell";

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
});

const STOPPED = { running: false, installed: true, models: [], active_model: "" };
const RUNNING = { running: true, installed: true, models: ["llama3.2:3b"], active_model: "llama3.2:3b" };

async function setup(routes: Record<string, Route> = {}, commands: Record<string, CommandHandler> = {}) {
  vi.useFakeTimers();
  const backend = fakeBackend({ "GET /engine/status": STOPPED, ...routes }, commands);
  vi.resetModules();
  const engine = await import("./engine.svelte");
  return { ...engine, backend, shell: backend.shell };
}

type Store = Awaited<ReturnType<typeof setup>>["EngineStore"];

/** Pull status replies, one per read; the last repeats. */
function statusSequence(...replies: unknown[]): Route {
  let index = 0;
  return () => replies[Math.min(index++, replies.length - 1)];
}

describe("ensureStarted", () => {
  it("returns at once when the engine already runs, invoking nothing", async () => {
    const { EngineStore, shell } = await setup({ "GET /engine/status": RUNNING }, { start_engine: () => ({}) });
    await expect(EngineStore.ensureStarted()).resolves.toBe(true);
    expect(shell.calls("start_engine")).toEqual([]);
  });

  it("starts the engine and waits until the backend sees it running", async () => {
    let started = false;
    const { EngineStore } = await setup(
      { "GET /engine/status": () => (started ? RUNNING : STOPPED) },
      {
        start_engine: () => {
          setTimeout(() => (started = true), 1200);
          return { host: "127.0.0.1", port: 4000 };
        },
      },
    );
    const result = EngineStore.ensureStarted();
    await vi.advanceTimersByTimeAsync(0);
    expect(EngineStore.starting).toBe(true);
    await vi.advanceTimersByTimeAsync(2000);
    await expect(result).resolves.toBe(true);
    expect(EngineStore.starting).toBe(false);
  });

  it.each([
    { name: "a failed start reports the shell's text after the wait", fails: true, error: "the built-in AI engine binary was not found" },
    { name: "an engine that never runs reports the time-out", fails: false, error: "the local engine didn't start in time" },
  ])("$name", async ({ fails, error }) => {
    const { EngineStore, START_ATTEMPTS, START_WAIT_MS } = await setup(
      {},
      {
        start_engine: () => {
          if (fails) throw "the built-in AI engine binary was not found";
          return {};
        },
      },
    );
    let settled = false;
    const result = EngineStore.ensureStarted().finally(() => (settled = true));
    await vi.advanceTimersByTimeAsync(START_ATTEMPTS * START_WAIT_MS - 600);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    await expect(result).resolves.toBe(false);
    expect(EngineStore.startError).toBe(error);
  });
});

describe("status", () => {
  it.each([
    { name: "choosing a model", act: (store: Store) => store.selectModel("gemma2:2b") },
    { name: "deleting a model", act: (store: Store) => store.deleteModel("llama3.2:3b") },
  ])("a read that left before $name never replaces the one read after it", async ({ act }) => {
    let active = "llama3.2:3b";
    const status = holdableRoute(() => ({ ...RUNNING, active_model: active }));
    const { EngineStore } = await setup({
      "GET /engine/status": status.route,
      "POST /engine/select-model": (body) => ((active = (body as { model: string }).model), { ok: true }),
      "POST /engine/delete-model": () => ((active = ""), { ok: true }),
    });
    const held = status.holdNext();
    const early = EngineStore.refreshStatus();
    await act(EngineStore);
    const shown = EngineStore.status?.active_model;
    held.release();
    await early;
    expect(EngineStore.status?.active_model).toBe(shown);
    expect(shown).toBe(active);
  });
});

describe("ensureInstalled", () => {
  it.each([
    { name: "reports success once installed", last: { percent: 100, done: true, installed: true }, result: true, error: "" },
    { name: "reports the backend's error", last: { percent: 40, done: true, installed: false, error: "disk full" }, result: false, error: "disk full" },
  ])("$name", async ({ last, result, error }) => {
    const { EngineStore, INSTALL_POLL_MS } = await setup({
      "GET /engine/status": { ...STOPPED, installed: false },
      "POST /engine/install": { ok: true },
      "GET /engine/install/status": statusSequence({ percent: 10 }, { percent: 60 }, last),
    });
    const outcome = EngineStore.ensureInstalled();
    await vi.advanceTimersByTimeAsync(INSTALL_POLL_MS * 2 + 10);
    expect([EngineStore.installing, EngineStore.installPercent]).toEqual([true, 60]);
    await vi.advanceTimersByTimeAsync(INSTALL_POLL_MS);
    await expect(outcome).resolves.toBe(result);
    expect([EngineStore.installing, EngineStore.installError]).toEqual([false, error]);
  });

  it("skips the install of an installed engine", async () => {
    const { EngineStore, backend } = await setup({ "GET /engine/status": { ...STOPPED, installed: true } });
    await expect(EngineStore.ensureInstalled()).resolves.toBe(true);
    expect(backend.requests).toEqual(["GET /engine/status"]);
  });

  it("gives up after repeated failed reads instead of waiting forever", async () => {
    const { EngineStore, INSTALL_POLL_MS, MAX_FAILED_READS } = await setup({
      "GET /engine/status": { ...STOPPED, installed: false },
      "POST /engine/install": { ok: true },
      "GET /engine/install/status": new HttpError(502, "bad gateway"),
    });
    const outcome = EngineStore.ensureInstalled();
    await vi.advanceTimersByTimeAsync(INSTALL_POLL_MS * MAX_FAILED_READS + 10);
    await expect(outcome).resolves.toBe(false);
    expect(EngineStore.installError).toBe("Couldn't finish the install: lost contact with the backend");
  });
});

describe("startPull", () => {
  it.each([
    {
      name: "a finished download",
      post: { ok: true },
      end: { percent: 100, status: "success", done: true },
      result: true,
      fields: { pullCancelled: false, pullError: "" },
    },
    {
      name: "a cancelled download",
      post: { ok: true },
      end: { percent: 40, status: "cancelled", done: true, cancelled: true },
      result: false,
      fields: { pullCancelled: true, pullError: "" },
    },
    {
      name: "a download the backend failed",
      post: { ok: true },
      end: { percent: 40, status: "error", done: true, error: "manifest not found" },
      result: false,
      fields: { pullCancelled: false, pullError: "manifest not found" },
    },
    {
      name: "a download already running (409) is followed",
      post: new HttpError(409, '{"detail":"a download is already in progress"}'),
      end: { percent: 100, status: "success", done: true },
      result: true,
      fields: { pullCancelled: false, pullError: "" },
    },
  ])("$name", async ({ post, end, result, fields }) => {
    const { EngineStore, PULL_POLL_MS } = await setup({
      "POST /engine/pull": post,
      "GET /engine/pull/status": statusSequence({ percent: null, status: "pulling manifest" }, { percent: 30, status: "downloading" }, end),
    });
    const outcome = EngineStore.startPull("llama3.2:1b");
    expect([EngineStore.pulling, EngineStore.pullModel, EngineStore.pullStatusText]).toEqual([true, "llama3.2:1b", "starting…"]);
    await vi.advanceTimersByTimeAsync(PULL_POLL_MS * 2 + 10);
    expect([EngineStore.pullPercent, EngineStore.pullStatusText]).toEqual([30, "downloading"]);
    await vi.advanceTimersByTimeAsync(PULL_POLL_MS);
    await expect(outcome).resolves.toBe(result);
    expect({ pulling: EngineStore.pulling, pullCancelled: EngineStore.pullCancelled, pullError: EngineStore.pullError }).toEqual({
      pulling: false,
      ...fields,
    });
  });

  it.each([
    { name: "another failure", reply: new HttpError(500, "engine not reachable"), error: "500 engine not reachable" },
    { name: "a 400 whose text says 'already in progress'", reply: new HttpError(400, "already in progress? no: bad tag"), error: "400 already in progress? no: bad tag" },
  ])("$name fails the download", async ({ reply, error }) => {
    const { EngineStore, backend } = await setup({ "POST /engine/pull": reply });
    await expect(EngineStore.startPull("x")).resolves.toBe(false);
    expect([EngineStore.pulling, EngineStore.pullError]).toEqual([false, error]);
    expect(backend.requests).not.toContain("GET /engine/pull/status");
  });

  it("a second download settles the first caller with the outcome of the one followed", async () => {
    const { EngineStore, PULL_POLL_MS, backend } = await setup({
      "POST /engine/pull": { ok: true },
      "GET /engine/pull/status": { percent: 10, status: "downloading" },
    });
    const first = EngineStore.startPull("a:1b");
    await vi.advanceTimersByTimeAsync(PULL_POLL_MS + 10);
    backend.routes["POST /engine/pull"] = new HttpError(409, "busy");
    const second = EngineStore.startPull("a:1b");
    await vi.advanceTimersByTimeAsync(PULL_POLL_MS + 10);
    backend.routes["GET /engine/pull/status"] = { percent: 100, status: "success", done: true };
    const readsBefore = backend.requests.filter((r) => r === "GET /engine/pull/status").length;
    await vi.advanceTimersByTimeAsync(PULL_POLL_MS + 10);
    await expect(Promise.all([first, second])).resolves.toEqual([true, true]);
    // one poll only: the first was stopped when the second took over
    expect(backend.requests.filter((r) => r === "GET /engine/pull/status").length - readsBefore).toBe(1);
  });

  it("gives up after repeated failed status reads", async () => {
    const { EngineStore, PULL_POLL_MS, MAX_FAILED_READS } = await setup({
      "POST /engine/pull": { ok: true },
      "GET /engine/pull/status": new HttpError(502, "bad gateway"),
    });
    const outcome = EngineStore.startPull("a:1b");
    await vi.advanceTimersByTimeAsync(PULL_POLL_MS * MAX_FAILED_READS + 10);
    await expect(outcome).resolves.toBe(false);
    expect([EngineStore.pulling, EngineStore.pullError]).toEqual([false, "Couldn't finish the download: lost contact with the backend"]);
  });

  it("ensureAndPull reports the start error when the engine won't start", async () => {
    const { EngineStore, START_ATTEMPTS, START_WAIT_MS } = await setup({}, { start_engine: () => {
      throw "no free local port for the engine";
    } });
    const outcome = EngineStore.ensureAndPull("a:1b");
    await vi.advanceTimersByTimeAsync(START_ATTEMPTS * START_WAIT_MS + 100);
    await expect(outcome).resolves.toBe(false);
    expect(EngineStore.pullError).toBe("no free local port for the engine");
  });
});

describe("search", () => {
  it.each([
    { name: "results", reply: { ok: true, results: [{ id: "org/m-GGUF", pull: "hf.co/org/m-GGUF", downloads: 12 }] }, results: 1, error: "" },
    { name: "a reply that is not ok", reply: { ok: false }, results: 0, error: "search failed" },
    { name: "the backend's error", reply: { ok: false, error: "hub unreachable" }, results: 0, error: "hub unreachable" },
    { name: "a failed call", reply: new HttpError(500, "oops"), results: 0, error: "500 oops" },
  ])("$name", async ({ reply, results, error }) => {
    const { EngineStore, backend } = await setup({ "GET /engine/search?q=mistral+small": reply });
    await EngineStore.search("  mistral small ");
    expect(backend.requests).toEqual(["GET /engine/search?q=mistral+small"]);
    expect([EngineStore.searchResults.length, EngineStore.searchError, EngineStore.searching]).toEqual([results, error, false]);
  });
});

describe("crash watch", () => {
  it("restarts at most three times in an hour from the first crash, then again in a new hour", async () => {
    const { EngineStore, shell } = await setup({}, { restart_engine: () => ({ host: "127.0.0.1", port: 4001 }) });
    vi.setSystemTime(new Date("2025-03-01T10:00:00Z"));
    await EngineStore.initCrashWatch();
    await EngineStore.initCrashWatch();
    const crashAt = async (time: string) => {
      vi.setSystemTime(new Date(time));
      shell.emit("engine-died", 1);
      await vi.advanceTimersByTimeAsync(0);
    };
    await crashAt("2025-03-01T10:00:00Z");
    await crashAt("2025-03-01T10:20:00Z");
    await crashAt("2025-03-01T10:40:00Z");
    expect([shell.calls("restart_engine").length, EngineStore.died]).toEqual([3, false]);
    await crashAt("2025-03-01T10:59:00Z");
    expect([shell.calls("restart_engine").length, EngineStore.died]).toEqual([3, true]);
    await crashAt("2025-03-01T11:00:01Z");
    expect([shell.calls("restart_engine").length, EngineStore.died]).toEqual([4, false]);
  });

  it("a failed restart leaves the banner up", async () => {
    const { EngineStore, shell } = await setup({}, { restart_engine: () => {
      throw "the built-in AI engine failed to start: it never started listening (timed out after 10s)";
    } });
    await EngineStore.initCrashWatch();
    shell.emit("engine-died", 2);
    await vi.advanceTimersByTimeAsync(0);
    expect([EngineStore.died, EngineStore.restarting]).toEqual([true, false]);
  });
});

describe("noteLlmError", () => {
  it.each([
    { error: new Error('503 {"detail":"model needs more memory than is available"}'), noted: true, message: "model needs more memory than is available" },
    { error: new Error("503 the model is still loading"), noted: true, message: "the model is still loading" },
    { error: "503 plain text value", noted: true, message: "plain text value" },
    { error: new Error('503 {"detail":{"code":1}}'), noted: true, message: '{"detail":{"code":1}}' },
    { error: new Error("5030 not a 503"), noted: false, message: "" },
    { error: new Error("500 server error"), noted: false, message: "" },
    { error: new Error("backend not ready"), noted: false, message: "" },
  ])("$error", async ({ error, noted, message }) => {
    const { EngineStore } = await setup();
    expect(EngineStore.noteLlmError(error)).toBe(noted);
    expect([EngineStore.modelUnavailable, EngineStore.modelUnavailableMsg]).toEqual([noted, message]);
  });
});
