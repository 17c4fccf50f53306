import { apiPath, apiRequest, JOB_POLL_MS, JOB_TIMED_OUT, jobFailure, runJob, toError, type JobRecord } from "../lib/api";

// Re-transcription and speaker separation rewrite a session's transcript and can run for
// an hour, so they live here, for the application's lifetime, not on the screen: they go
// on while the Sessions screen is closed, and one session never has two at once.

export type SessionJobKind = "retranscribe" | "diarize";
export type SessionJobStatus = "running" | "done" | "error";

export interface SessionJob {
  kind: SessionJobKind;
  /** −1 while unknown, else 0..1 as the backend reports it. */
  progress: number;
  message: string;
  status: SessionJobStatus;
  result?: JobRecord;
  error?: string;
}

export interface SessionJobOptions {
  timeoutMs: number;
  runningLabel: string;
  progressLabel: (percent: number) => string;
}

/** Shown once a job has run past its time limit while the backend still works on it. */
export const OVERDUE_MESSAGE = `Still running: ${JOB_TIMED_OUT}. This session stays busy until the backend finishes the job.`;

class JobRunnerStoreImpl {
  #jobs = $state<Record<string, SessionJob>>({});
  // Which run owns each entry, so that a cleared and restarted job never takes the
  // outcome of the run before it.
  #runs = new Map<string, number>();
  #nextRun = 0;

  get(id: string | null | undefined): SessionJob | undefined {
    return id ? this.#jobs[id] : undefined;
  }

  busy(id: string | null | undefined): boolean {
    return this.get(id)?.status === "running";
  }

  clear(id: string): void {
    delete this.#jobs[id];
    this.#runs.delete(id);
  }

  /** Start a job for the session unless one runs; returns the session's entry. */
  run(id: string, kind: SessionJobKind, path: string, body: unknown, options: SessionJobOptions): SessionJob {
    const existing = this.#jobs[id];
    if (existing?.status === "running") return existing;
    const run = ++this.#nextRun;
    this.#runs.set(id, run);
    this.#jobs[id] = { kind, progress: -1, message: options.runningLabel, status: "running" };
    void this.#follow(id, run, path, body, options);
    return this.#jobs[id]!;
  }

  /** The entry of `id` while it still belongs to `run`. */
  #owned(id: string, run: number): SessionJob | undefined {
    return this.#runs.get(id) === run ? this.#jobs[id] : undefined;
  }

  async #follow(id: string, run: number, path: string, body: unknown, options: SessionJobOptions): Promise<void> {
    let jobId: string | undefined;
    try {
      const result = await runJob(path, body, {
        timeoutMs: options.timeoutMs,
        onStarted: (started) => {
          jobId = started;
        },
        onProgress: (progress) => {
          const entry = this.#owned(id, run);
          if (entry?.status !== "running") return;
          entry.progress = progress;
          entry.message = options.progressLabel(Math.round(progress * 100));
        },
      });
      this.#finish(id, run, { status: "done", result });
    } catch (failure) {
      const error = toError(failure).message;
      if (error === JOB_TIMED_OUT && jobId !== undefined) {
        await this.#outwait(id, run, jobId);
        return;
      }
      this.#finish(id, run, { status: "error", error });
    }
  }

  /**
   * The time limit has passed but the backend still runs the job: another writer on the
   * same transcript must not start, so the session stays busy until the job's record
   * says it ended (or the backend no longer knows it).
   */
  async #outwait(id: string, run: number, jobId: string): Promise<void> {
    const entry = this.#owned(id, run);
    if (entry) entry.message = OVERDUE_MESSAGE;
    for (;;) {
      await new Promise((resolve) => setTimeout(resolve, JOB_POLL_MS));
      if (!this.#owned(id, run)) return;
      let record: JobRecord | null;
      try {
        record = await apiRequest<JobRecord | null>(apiPath`/jobs/${jobId}`, { silent: true });
      } catch (failure) {
        // Forgotten by the backend (say, after a restart): nothing writes any more.
        if (!toError(failure).message.startsWith("404 ")) continue;
        this.#finish(id, run, { status: "error", error: JOB_TIMED_OUT });
        return;
      }
      if (record?.status === "done") return this.#finish(id, run, { status: "done", result: record });
      if (record?.status === "error") return this.#finish(id, run, { status: "error", error: jobFailure(record).message });
    }
  }

  #finish(id: string, run: number, outcome: { status: "done"; result: JobRecord } | { status: "error"; error: string }): void {
    const entry = this.#owned(id, run);
    if (!entry) return;
    if (outcome.status === "done") {
      entry.status = "done";
      entry.progress = 1;
      entry.result = outcome.result;
    } else {
      entry.status = "error";
      entry.error = outcome.error;
    }
  }
}

export const JobRunnerStore = new JobRunnerStoreImpl();
