// Waiting for something the backend does in the background, and panels that
// refresh on a timer.

/** How often a wait for a sign-in or a background result reads again. */
export const POLL_INTERVAL_MS = 1500;

export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/**
 * Wait `intervalMs`, then ask `done`; again and again until it answers true
 * (gives true) or the deadline `timeoutMs` from now has passed (gives false).
 * A failure of `done` ends the wait and reaches the caller.
 */
export async function pollUntil(done: () => Promise<boolean>, timeoutMs: number, intervalMs = POLL_INTERVAL_MS): Promise<boolean> {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    await sleep(intervalMs);
    if (await done()) return true;
  }
  return false;
}

/**
 * Run `round` now and again `intervalMs` after each round has ended, until the
 * returned function is called. Rounds never overlap, so a slow backend is never
 * asked twice at once; a failed round is ignored and the next one still comes.
 */
export function repeatEvery(round: () => Promise<unknown>, intervalMs: number): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const run = async () => {
    try {
      await round();
    } catch {
      // a background refresh fails silently and keeps what is shown
    }
    if (!stopped) timer = setTimeout(() => void run(), intervalMs);
  };
  void run();
  return () => {
    stopped = true;
    if (timer !== undefined) clearTimeout(timer);
  };
}
