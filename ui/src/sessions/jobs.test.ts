import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBackend, HttpError } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
});

async function freshJobs() {
  vi.resetModules();
  return import("./jobs.svelte");
}

const OPTIONS = {
  timeoutMs: 10_000,
  runningLabel: "Separating speakers… runs on-device.",
  progressLabel: (percent: number) => `Separating speakers… ${percent}% (on-device)`,
};

/** A job that reports each record of `records` on one poll, then stays on the last. */
function scriptedJob(records: object[]) {
  let polls = 0;
  return {
    "POST /sessions/s1/diarize": { status: "running", job_id: "j1" },
    "GET /jobs/j1": () => records[Math.min(polls++, records.length - 1)],
  };
}

describe("JobRunnerStore", () => {
  it("shows the running label, then each reported progress, then the result", async () => {
    vi.useFakeTimers();
    fakeBackend(
      scriptedJob([
        { status: "running" },
        { status: "running", progress: 0.25 },
        { status: "running", progress: 0.5 },
        { status: "done", speakers: 3 },
      ]),
    );
    const { JobRunnerStore } = await freshJobs();
    JobRunnerStore.run("s1", "diarize", "/sessions/s1/diarize", {}, OPTIONS);
    const seen: [number, string][] = [];
    for (let poll = 0; poll < 4; poll += 1) {
      await vi.advanceTimersByTimeAsync(1200);
      const job = JobRunnerStore.get("s1")!;
      seen.push([job.progress, job.message]);
    }
    expect(seen.slice(0, 3)).toEqual([
      [-1, "Separating speakers… runs on-device."],
      [0.25, "Separating speakers… 25% (on-device)"],
      [0.5, "Separating speakers… 50% (on-device)"],
    ]);
    expect(JobRunnerStore.get("s1")).toMatchObject({ status: "done", progress: 1, result: { status: "done", speakers: 3 } });
    expect(JobRunnerStore.busy("s1")).toBe(false);
  });

  it("runs one job per session: a second start returns the running entry and sends nothing", async () => {
    vi.useFakeTimers();
    const backend = fakeBackend(scriptedJob([{ status: "running" }]));
    const { JobRunnerStore } = await freshJobs();
    const first = JobRunnerStore.run("s1", "diarize", "/sessions/s1/diarize", {}, OPTIONS);
    const second = JobRunnerStore.run("s1", "retranscribe", "/sessions/s1/retranscribe", {}, OPTIONS);
    await vi.advanceTimersByTimeAsync(0);
    expect(second).toBe(first);
    expect(backend.requests.filter((r) => r.startsWith("POST"))).toEqual(["POST /sessions/s1/diarize"]);
    expect([JobRunnerStore.busy("s1"), JobRunnerStore.busy("s2"), JobRunnerStore.get(""), JobRunnerStore.get(null)]).toEqual([
      true,
      false,
      undefined,
      undefined,
    ]);
  });

  it.each([
    { name: "a failed start", routes: { "POST /sessions/s1/diarize": new HttpError(400, '{"detail":"no audio"}') }, error: '400 {"detail":"no audio"}' },
    {
      name: "a job that fails with a code",
      routes: scriptedJob([{ status: "error", code: "E_AUDIO", error: "unreadable" }]),
      error: "E_AUDIO unreadable",
    },
  ])("keeps the error of $name", async ({ routes, error }) => {
    vi.useFakeTimers();
    fakeBackend(routes);
    const { JobRunnerStore } = await freshJobs();
    JobRunnerStore.run("s1", "diarize", "/sessions/s1/diarize", {}, OPTIONS);
    await vi.advanceTimersByTimeAsync(1300);
    expect(JobRunnerStore.get("s1")).toMatchObject({ status: "error", error });
  });

  it("keeps a timed-out job busy until the backend reports it finished", async () => {
    vi.useFakeTimers();
    let finished = false;
    const backend = fakeBackend({
      "POST /sessions/s1/diarize": { status: "running", job_id: "j1" },
      "GET /jobs/j1": () => (finished ? { status: "done", speakers: 2 } : { status: "running" }),
    });
    const { JobRunnerStore, OVERDUE_MESSAGE } = await freshJobs();
    JobRunnerStore.run("s1", "diarize", "/sessions/s1/diarize", {}, { ...OPTIONS, timeoutMs: 3000 });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(JobRunnerStore.get("s1")).toMatchObject({ status: "running", message: OVERDUE_MESSAGE });
    expect(JobRunnerStore.busy("s1")).toBe(true);
    // No second writer while it still runs.
    JobRunnerStore.run("s1", "retranscribe", "/sessions/s1/retranscribe", {}, OPTIONS);
    expect(backend.requests).not.toContain("POST /sessions/s1/retranscribe");
    finished = true;
    await vi.advanceTimersByTimeAsync(1200);
    expect(JobRunnerStore.get("s1")).toMatchObject({ status: "done", result: { speakers: 2 } });
  });

  it.each([
    { name: "forgets it", reply: new HttpError(404, '{"detail":"job j1 not found"}'), status: "error", error: "timed out waiting for the result" },
    { name: "reports its failure", reply: { status: "error", error: "disk full" }, status: "error", error: "disk full" },
  ])("ends a timed-out job when the backend $name", async ({ reply, status, error }) => {
    vi.useFakeTimers();
    let overdue = false;
    fakeBackend({
      "POST /sessions/s1/diarize": { status: "running", job_id: "j1" },
      "GET /jobs/j1": () => (overdue ? reply : { status: "running" }),
    });
    const { JobRunnerStore } = await freshJobs();
    JobRunnerStore.run("s1", "diarize", "/sessions/s1/diarize", {}, { ...OPTIONS, timeoutMs: 3000 });
    await vi.advanceTimersByTimeAsync(4000);
    expect(JobRunnerStore.busy("s1")).toBe(true);
    overdue = true;
    await vi.advanceTimersByTimeAsync(2400);
    expect(JobRunnerStore.get("s1")).toMatchObject({ status, error });
  });

  it("never hands the outcome of a cleared job to the job started after it", async () => {
    vi.useFakeTimers();
    let polls = 0;
    fakeBackend({
      "POST /sessions/s1/diarize": { status: "running", job_id: "old" },
      "GET /jobs/old": () => (++polls >= 2 ? { status: "error", error: "old failure" } : { status: "running" }),
      "POST /sessions/s1/retranscribe": { status: "running", job_id: "new" },
      "GET /jobs/new": { status: "running", progress: 0.1 },
    });
    const { JobRunnerStore } = await freshJobs();
    JobRunnerStore.run("s1", "diarize", "/sessions/s1/diarize", {}, OPTIONS);
    await vi.advanceTimersByTimeAsync(1200);
    // The overdue old job was dropped from the store (as the screen does once handled)
    // and a new one started before the old one's failure arrives.
    JobRunnerStore.clear("s1");
    JobRunnerStore.run("s1", "retranscribe", "/sessions/s1/retranscribe", {}, { ...OPTIONS, progressLabel: (p) => `Re-transcribing… ${p}%` });
    await vi.advanceTimersByTimeAsync(2400);
    expect(JobRunnerStore.get("s1")).toMatchObject({ kind: "retranscribe", status: "running", message: "Re-transcribing… 10%" });
  });
});
