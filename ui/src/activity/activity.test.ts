import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeBackend, HttpError } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";
import {
  chartPoints,
  diskFigures,
  MAX_SAMPLES,
  memoryFigures,
  memorySample,
  pipelineCounts,
  sessionStatistics,
  sessionTotals,
  usageBar,
  type MetricsReply,
} from "./activity.svelte";

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
});

async function freshActivity() {
  vi.resetModules();
  const activity = await import("./activity.svelte");
  const busy = await import("../lib/busy.svelte");
  return { ...activity, ...busy };
}

const MIB = 1_048_576;
const metrics = (backend: number): MetricsReply => ({ memory: { backend: { total_bytes: backend * MIB } } });

describe("ActivityStore", () => {
  it("reads metrics then sessions every 3 s while shown, silently, and stops", async () => {
    vi.useFakeTimers();
    let reads = 0;
    const backend = fakeBackend({
      "GET /metrics": () => metrics(100 + reads++),
      "GET /sessions": { sessions: [{ meta: { duration_seconds: 60, words_total: 10 } }, { meta: {} }] },
    });
    const { ActivityStore, BusyIndicator } = await freshActivity();
    const panel = new ActivityStore();
    panel.start();
    await vi.advanceTimersByTimeAsync(6000);
    expect(backend.requests).toEqual(["GET /metrics", "GET /sessions", "GET /metrics", "GET /sessions", "GET /metrics", "GET /sessions"]);
    expect([panel.samples, panel.totals, BusyIndicator.openCalls]).toEqual([[100, 101, 102], { count: 2, seconds: 60, words: 10 }, 0]);
    panel.stop();
    await vi.advanceTimersByTimeAsync(9000);
    expect(backend.requests).toHaveLength(6);
  });

  it("keeps the previous figures when a read fails, and still reads the sessions", async () => {
    const backend = fakeBackend({ "GET /metrics": metrics(50), "GET /sessions": { sessions: [{}] } });
    const { ActivityStore } = await freshActivity();
    const panel = new ActivityStore();
    await panel.tick();
    backend.routes["GET /metrics"] = new HttpError(500, "x");
    backend.routes["GET /sessions"] = new HttpError(500, "x");
    await panel.tick();
    expect([panel.metrics, panel.samples, panel.totals?.count]).toEqual([metrics(50), [50], 1]);
  });

  it("keeps only the last 120 samples and adds none for an empty reply", async () => {
    let reads = 0;
    fakeBackend({ "GET /metrics": () => (reads++ % 2 ? { memory: { backend: { total_bytes: 0 } }, engine: null } : metrics(reads)), "GET /sessions": {} });
    const { ActivityStore } = await freshActivity();
    const panel = new ActivityStore();
    for (let i = 0; i < 2 * (MAX_SAMPLES + 5); i += 1) await panel.tick();
    expect(panel.samples).toHaveLength(MAX_SAMPLES);
    expect(panel.samples.at(-1)).toBe(2 * (MAX_SAMPLES + 5) - 1);
  });

  it("drops replies that arrive after the panel closed", async () => {
    const slow = deferred();
    fakeBackend({ "GET /metrics": () => slow.promise, "GET /sessions": { sessions: [] } });
    const { ActivityStore } = await freshActivity();
    const panel = new ActivityStore();
    panel.start();
    panel.stop();
    slow.release(metrics(10));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect([panel.metrics, panel.samples, panel.totals]).toEqual([null, [], null]);
  });
});

describe("figures", () => {
  it.each([
    { name: "backend total", reply: { memory: { backend: { total_bytes: 2 * MIB }, peak_rss_bytes: 9 * MIB, ui: { bytes: MIB } }, engine: { memory_bytes: MIB } }, sample: 4 },
    { name: "peak RSS when the total is missing", reply: { memory: { peak_rss_bytes: 3 * MIB } }, sample: 3 },
    { name: "nothing", reply: { memory: { ui: { bytes: 0 } } }, sample: undefined },
  ])("memory sample: $name", ({ reply, sample }) => {
    expect(memorySample(reply)).toBe(sample);
  });

  it.each([
    {
      name: "no sessions",
      totals: { count: 0, seconds: 0, words: 0 },
      tasks: 3,
      values: ["0", "—", "—", "0", "—", "—", "—"],
    },
    {
      name: "two sessions",
      totals: { count: 2, seconds: 5400, words: 12_000 },
      tasks: 3,
      values: ["2", "1h 30m", "45m", (12_000).toLocaleString(), "1.5", "2.0", "5h 0m"],
    },
    { name: "short sessions", totals: { count: 3, seconds: 90, words: 20 }, tasks: 0, values: ["3", "2m", "30s", "20", "0.0", "0.0", "30s"] },
  ])("statistics: $name", ({ totals, tasks, values }) => {
    const rows = sessionStatistics(totals, tasks);
    expect(rows.map((row) => row.label)).toEqual([
      "Sessions recorded",
      "Meeting time captured",
      "Avg session length",
      "Words transcribed",
      "Tasks per session",
      "Tasks per hour of audio",
      "Est. time saved",
    ]);
    expect(rows.map((row) => row.value)).toEqual(values);
  });

  it("sums session figures, counting missing ones as 0", () => {
    expect(sessionTotals([{ meta: { duration_seconds: 10.5, words_total: 7 } }, { meta: null }, {}])).toEqual({ count: 3, seconds: 10.5, words: 7 });
  });

  it("counts the pipeline by status", () => {
    const tasks = [{ status: "pending" }, { status: "pending" }, { status: "failed" }, { status: "rejected" }];
    expect(pipelineCounts(tasks).map(({ label, count }) => `${label} ${count}`)).toEqual(["Pending 2", "Approved 0", "Executed 0", "Rejected 1"]);
  });

  it.each([
    {
      name: "without engine or MLX",
      reply: { memory: { backend: { total_bytes: 2 * MIB }, ui: { bytes: MIB, name: "WebKitWebProcess" }, system_used_bytes: 4 * MIB, system_total_bytes: 8 * MIB, system_percent: 50 } },
      expected: {
        systemText: "4 MB / 8 MB (50%)",
        systemPercent: 50,
        totalLabel: "App total (RSS)",
        totalText: "3 MB",
        rows: ["Backend 2 MB", "UI process (WebKitWebProcess) 1 MB"],
      },
    },
    {
      name: "footprints with an idle engine and MLX",
      reply: { memory: { metric: "phys_footprint", peak_rss_bytes: MIB, mlx: { active_bytes: 2048, cache_bytes: 0 } }, engine: {} },
      expected: {
        systemText: "n/a",
        systemPercent: 0,
        totalLabel: "App total (footprint)",
        totalText: "1 MB",
        rows: ["Backend 1 MB", "UI process —", "Local AI engine — (idle)", "· model in memory 0 B", "· engine process 0 B", "STT engine, in use (MLX) 2 KB", "STT engine, cached (MLX) 0 B"],
      },
    },
    {
      name: "peak sizes and nothing reported",
      reply: { memory: { source: "resource" } },
      expected: { systemText: "n/a", systemPercent: 0, totalLabel: "App total (peak RSS)", totalText: "—", rows: ["Backend —", "UI process —"] },
    },
  ])("memory: $name", ({ reply, expected }) => {
    const figures = memoryFigures(reply);
    expect({ ...figures, rows: figures.rows.map((row) => `${row.label} ${row.value}`) }).toEqual(expected);
  });

  it.each([
    {
      name: "without engine",
      reply: { disk: { total_bytes: 100 * MIB, free_bytes: 40 * MIB, percent: 60, app_total_bytes: 5 * MIB, app_bundle_bytes: null, models_bytes: MIB, output_dir: "/home/u/Tessavo", output_dir_bytes: 4 * MIB } },
      expected: { volumeText: "40 MB free of 100 MB", volumePercent: 60, footprintText: "5 MB", rows: ["Saved data 4 MB", "Speech models 1 MB", "App install — (dev run)"], outputDir: "/home/u/Tessavo" },
    },
    {
      name: "with engine models",
      reply: { disk: { app_total_bytes: 5 * MIB, app_bundle_bytes: 2 * MIB }, engine: { models_bytes: 3 * MIB } },
      expected: { volumeText: "n/a", volumePercent: 0, footprintText: "8 MB", rows: ["Saved data —", "Speech models —", "AI models (downloaded) 3 MB", "App install 2 MB"], outputDir: "" },
    },
  ])("disk: $name", ({ reply, expected }) => {
    const figures = diskFigures(reply);
    expect({ ...figures, rows: figures.rows.map((row) => `${row.label} ${row.value}`) }).toEqual(expected);
  });

  it.each([
    { samples: [5], points: "" },
    { samples: [1, 3], points: "4.0,44.0 316.0,4.0" },
    { samples: [2, 2, 2], points: "4.0,44.0 160.0,44.0 316.0,44.0" },
    { samples: [10, 0, 5], points: "4.0,4.0 160.0,44.0 316.0,24.0" },
  ])("chart of $samples", ({ samples, points }) => {
    expect(chartPoints(samples)).toBe(points);
  });

  it.each([
    { percent: -5, width: 0, level: "normal" },
    { percent: 74.9, width: 74.9, level: "normal" },
    { percent: 75, width: 75, level: "warning" },
    { percent: 90, width: 90, level: "danger" },
    { percent: 130, width: 100, level: "danger" },
  ])("usage bar at $percent", ({ percent, width, level }) => {
    expect(usageBar(percent)).toEqual({ width, level });
  });
});
