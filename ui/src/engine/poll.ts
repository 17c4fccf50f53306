// Following a backend task through its status path until it reports the end.
// The wait is bounded: it gives up after a run of failed reads, or when the
// status has not changed for a long time (a task that stalled).

export interface PollOptions<S> {
  intervalMs: number;
  /** Consecutive failed reads after which the wait gives up. */
  maxFailedReads: number;
  /** How long the status may stay unchanged before the wait gives up. */
  stallMs: number;
  read(): Promise<S>;
  /** Called with every status read; true ends the wait. */
  onStatus(status: S): boolean;
}

export type PollEnd<S> =
  | { ended: true; status: S }
  | { ended: false; reason: "stalled" }
  /** `error`: the last failed read's error. */
  | { ended: false; reason: "unreachable"; error: unknown };

export interface Poll<S> {
  done: Promise<PollEnd<S>>;
  /** Stop reading; `done` never settles afterwards. */
  stop(): void;
}

export function pollStatus<S>(options: PollOptions<S>): Poll<S> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let stopped = false;
  let failedReads = 0;
  let lastSeen = "";
  let lastChange = Date.now();
  let finish!: (end: PollEnd<S>) => void;
  const done = new Promise<PollEnd<S>>((resolve) => (finish = resolve));

  const tick = async (): Promise<void> => {
    timer = undefined;
    let status: S;
    try {
      status = await options.read();
    } catch (error) {
      if (stopped) return;
      failedReads += 1;
      if (failedReads >= options.maxFailedReads) return finish({ ended: false, reason: "unreachable", error });
      return schedule();
    }
    if (stopped) return;
    failedReads = 0;
    if (options.onStatus(status)) return finish({ ended: true, status });
    const seen = JSON.stringify(status);
    if (seen !== lastSeen) {
      lastSeen = seen;
      lastChange = Date.now();
    } else if (Date.now() - lastChange >= options.stallMs) {
      return finish({ ended: false, reason: "stalled" });
    }
    schedule();
  };
  const schedule = (): void => {
    if (!stopped) timer = setTimeout(() => void tick(), options.intervalMs);
  };

  schedule();
  return {
    done,
    stop() {
      stopped = true;
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
    },
  };
}
